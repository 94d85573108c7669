#include "Records.h"

#include "StreamLine.h"

#include "ReportLayout.h"

namespace corvane::bridgesim {

std::optional<std::string> reportProblem(std::uint8_t kind, std::uint8_t id, std::span<const std::uint8_t> bytes,
                                         bool* held) {
    if (held) *held = false;
    if (auto problem = reportRuleProblem(kind, id, bytes)) return "the record does not parse: " + *problem;
    if (id == layout::noFrameReport) return std::nullopt;
    const auto reading = layout::read(*layout::deviceOfKind(kind), bytes);
    if (reading.fault) return std::string("the report fails its check: ") + layout::faultText(*reading.fault);
    if (held) *held = reading.held;
    return std::nullopt;
}

} // namespace corvane::bridgesim
