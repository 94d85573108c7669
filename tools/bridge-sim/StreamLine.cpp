#include "StreamLine.h"

#include "ReportLayout.h"

#include <limits>

namespace corvane::bridgesim {

namespace {

constexpr std::size_t longestLine = 511;
constexpr std::size_t longestPayload = 138;
constexpr std::size_t noFramePayload = 2;

// Decimal digits with an optional "+"; "-" only before a value of zero.
template <typename Number>
std::optional<Number> decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t limit = std::numeric_limits<Number>::max();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative && value != 0) return std::nullopt;
    return static_cast<Number>(value);
}

} // namespace

std::vector<std::string_view> spaceFields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t space = line.find(' ', start);
        fields.push_back(line.substr(start, space - start));
        if (space == std::string_view::npos) return fields;
        start = space + 1;
    }
}

std::optional<std::vector<std::uint8_t>> hexBytes(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at < text.size(); at += 2) {
        const int high = nibble(text[at]), low = nibble(text[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

std::optional<std::string> reportRuleProblem(std::uint8_t kind, std::uint8_t id, std::span<const std::uint8_t> bytes) {
    const auto device = layout::deviceOfKind(kind);
    if (!device) return "kind " + std::to_string(kind) + " is no device";
    if (bytes.empty() || bytes.size() > longestPayload) return "a payload holds 1 to 138 bytes";
    if (id == layout::noFrameReport) {
        if (bytes.size() != noFramePayload) return "report 0x90 carries two bytes";
        return std::nullopt;
    }
    if (id != layout::multitouchReport(*device)) return "report ID " + std::to_string(id) + " is not the device's";
    if (!layout::lengthFits(*device, bytes.size())) return "the device's report has no such length";
    return std::nullopt;
}

std::optional<StreamLine> readStreamLine(std::string_view line) {
    if (!line.starts_with("EVT input") || line.size() > longestLine) return std::nullopt;
    const auto fields = spaceFields(line);
    if (fields.size() < 4 || fields[0] != "EVT" || fields[2] != "1") return std::nullopt;
    const auto token = decimal<std::uint32_t>(fields[3]);
    if (!token || *token == 0) return std::nullopt;
    StreamLine record;
    record.token = *token;
    const std::string_view head = fields[1];
    if (head == "input.closed") {
        if (fields.size() != 4) return std::nullopt;
        record.type = StreamLine::Type::closed;
        return record;
    }
    if (head == "input.ready") {
        if (fields.size() != 6) return std::nullopt;
        const auto time = decimal<std::uint64_t>(fields[4]);
        const auto sequence = decimal<std::uint32_t>(fields[5]);
        if (!time || !sequence) return std::nullopt;
        record.type = StreamLine::Type::ready;
        record.time = *time;
        record.sequence = *sequence;
        return record;
    }
    const bool report = head == "input";
    if (!report && head != "input.release") return std::nullopt;
    if (fields.size() != (report ? 9u : 7u)) return std::nullopt;
    const auto sequence = decimal<std::uint32_t>(fields[4]);
    const auto time = decimal<std::uint64_t>(fields[5]);
    const auto kind = decimal<std::uint8_t>(fields[6]);
    if (!sequence || !time || !kind || !layout::deviceOfKind(*kind)) return std::nullopt;
    record.sequence = *sequence;
    record.time = *time;
    record.kind = *kind;
    if (!report) {
        record.type = StreamLine::Type::release;
        return record;
    }
    const auto id = decimal<std::uint8_t>(fields[7]);
    auto bytes = hexBytes(fields[8]);
    if (!id || !bytes || bytes->empty() || reportRuleProblem(*kind, *id, *bytes)) return std::nullopt;
    record.type = StreamLine::Type::report;
    record.id = *id;
    record.bytes = std::move(*bytes);
    return record;
}

} // namespace corvane::bridgesim
