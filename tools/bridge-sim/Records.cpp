#include "Records.h"

#include "CorvaneInput/base/Hex.h"
#include "CorvaneInput/stream/InputStreamRecord.h"
#include "CorvaneInput/stream/PointerFrame.h"

namespace corvane::bridgesim {

std::string readyLine(std::uint32_t token, std::uint64_t time, std::uint32_t sequence) {
    return "EVT input.ready 1 " + std::to_string(token) + " " + std::to_string(time) + " " + std::to_string(sequence);
}

std::string reportLine(std::uint32_t token, std::uint32_t sequence, std::uint64_t time, std::uint8_t kind,
                       std::uint8_t id, std::span<const std::uint8_t> bytes) {
    return "EVT input 1 " + std::to_string(token) + " " + std::to_string(sequence) + " " + std::to_string(time) + " " +
           std::to_string(kind) + " " + std::to_string(id) + " " + hexText(bytes);
}

std::string releaseLine(std::uint32_t token, std::uint32_t sequence, std::uint64_t time, std::uint8_t kind) {
    return "EVT input.release 1 " + std::to_string(token) + " " + std::to_string(sequence) + " " +
           std::to_string(time) + " " + std::to_string(kind);
}

std::string closedLine(std::uint32_t token) { return "EVT input.closed 1 " + std::to_string(token); }

std::optional<std::string> reportProblem(std::uint8_t kind, std::uint8_t id, std::span<const std::uint8_t> bytes,
                                         bool* held) {
    if (held) *held = false;
    try {
        if (!InputStreamRecord::parse(reportLine(1, 0, 0, kind, id, bytes)))
            return "not an input record";
    } catch (const Error&) {
        return "the record does not parse (kind, id or length)";
    }
    try {
        auto device = pointerDeviceFromRaw(kind);
        if (!device) return "unknown device kind";
        auto frame = PointerFrame::check(*device, id, bytes);
        if (held && frame) *held = frame->held;
    } catch (const Error& error) {
        return std::string("the report fails its check: ") + error.what();
    }
    return std::nullopt;
}

} // namespace corvane::bridgesim
