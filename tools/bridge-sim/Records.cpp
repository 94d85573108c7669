#include "Records.h"

#include "CorvaneInput/stream/InputStreamRecord.h"
#include "CorvaneInput/stream/PointerFrame.h"

namespace corvane::bridgesim {

std::optional<std::string> reportProblem(std::uint8_t kind, std::uint8_t id, std::span<const std::uint8_t> bytes,
                                         bool* held) {
    if (held) *held = false;
    try {
        if (!InputStreamRecord::parse(InputStreamRecord::report(1, 0, 0, kind, id, bytes).format()))
            return "not an input record";
    } catch (const Error&) {
        return "the record does not parse (kind, id or length)";
    }
    try {
        auto device = pointerDeviceFromRaw(kind);
        if (!device) return "unknown device kind";
        auto frame = PointerFrame::check(*device, id, bytes);
        if (held && frame) *held = frame->held();
    } catch (const Error& error) {
        return std::string("the report fails its check: ") + error.what();
    }
    return std::nullopt;
}

} // namespace corvane::bridgesim
