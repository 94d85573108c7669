// Input-stream lines from the bridge. The parser is tuned for speed (fixed record heads,
// eight hex digits at a time), so it is held against a plain field-by-field reading of the
// grammar, and every record it gives must print back to a line that parses to the same record.
#include "CorvaneInput/base/Hex.h"
#include "CorvaneInput/stream/InputStreamRecord.h"
#include "support/Property.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace corvane;
using corvane::fuzz::require;
using corvane::fuzz::shown;

// What a line is: no input-stream line, a malformed one, or a record.
struct Reading {
    // The default of none makes an empty Reading, as in return {}, mean that the line is no
    // input-stream line.
    enum class What { none, malformed, record } what = What::none;
    InputStreamRecord record;
};

Reading malformed() { return {Reading::What::malformed, {}}; }

// Cuts at each single space, so n spaces give n + 1 fields. A doubled or trailing space gives an
// empty field, and an empty line gives one empty field, so the result is never empty.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t space = line.find(' ');
        fields.push_back(line.substr(0, space));
        if (space == std::string_view::npos) return fields;
        line.remove_prefix(space + 1);
    }
}

// "+" or "-" (the latter only for zero), then decimal digits that fit T.
template <typename T>
std::optional<T> number(std::string_view field) {
    bool negative = false;
    if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
        negative = field.front() == '-';
        field.remove_prefix(1);
    }
    if (field.empty()) return std::nullopt;
    for (char c : field)
        if (c < '0' || c > '9') return std::nullopt;
    // Read at 64 bits whatever T is, so that the range test below sees the true value: "256" for a
    // std::uint8_t is refused instead of wrapping to 0. Digits too many for 64 bits come back as
    // an error from from_chars.
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    if (value > std::numeric_limits<T>::max() || (negative && value != 0)) return std::nullopt;
    return static_cast<T>(value);
}

// The contact forms take a header and 0 to 15 whole contacts. For kind 2 and id 49, 21 bytes fit
// (3 + 2 * 9) but 20 do not, and the longest is 3 + 15 * 9 = 138. Id 144 has the same length for
// either kind.
bool payloadFits(std::uint8_t kind, std::uint8_t id, std::size_t length) {
    auto contacts = [&](std::size_t header, std::size_t contact) {
        for (std::size_t n = 0; n <= 15; ++n)
            if (length == header + n * contact) return true;
        return false;
    };
    if (id == 144) return length == 2;
    if (id == 49) return kind == 2 && contacts(3, 9);
    if (id == 18) return kind == 3 && (length == 7 || contacts(13, 8));
    return false;
}

Reading readSlowly(std::string_view line) {
    // This comes before the length test, so an overlong line of another sort is no record, not a
    // malformed one. The prefix has no closing space: "EVT inputs" gets past here and ends as
    // malformed.
    if (!line.starts_with("EVT input")) return {};
    if (line.size() > 511) return malformed();
    const auto fields = fieldsOf(line);
    // The count is tested first because the indexes after it rely on it. The word in fields[1] is
    // judged further down.
    if (fields.size() < 4 || fields[0] != "EVT" || fields[2] != "1") return malformed();
    const auto token = number<std::uint32_t>(fields[3]);
    if (!token || *token == 0) return malformed();

    Reading reading{Reading::What::record, {}};
    InputStreamRecord& record = reading.record;
    const std::string_view word = fields[1];
    if (word == "input.ready") {
        if (fields.size() != 6) return malformed();
        const auto time = number<std::uint64_t>(fields[4]);
        const auto sequence = number<std::uint32_t>(fields[5]);
        if (!time || !sequence) return malformed();
        record = InputStreamRecord::ready(*token, *time, *sequence);
        return reading;
    }
    if (word == "input.closed") {
        if (fields.size() != 4) return malformed();
        record = InputStreamRecord::closed(*token);
        return reading;
    }
    if (word != "input" && word != "input.release") return malformed();
    if (fields.size() < 7) return malformed();
    const auto sequence = number<std::uint32_t>(fields[4]);
    const auto time = number<std::uint64_t>(fields[5]);
    const auto kind = number<std::uint8_t>(fields[6]);
    if (!sequence || !time || !kind || (*kind != 2 && *kind != 3)) return malformed();
    if (word == "input.release") {
        if (fields.size() != 7) return malformed();
        record = InputStreamRecord::release(*token, *sequence, *time, *kind);
        return reading;
    }
    if (fields.size() != 9) return malformed();
    const auto id = number<std::uint8_t>(fields[7]);
    // 276 hex digits are 138 bytes, the longest payload that payloadFits accepts.
    if (!id || fields[8].empty() || fields[8].size() > 276) return malformed();
    const auto bytes = hexBytes(fields[8]);
    if (!bytes || !payloadFits(*kind, *id, bytes->size())) return malformed();
    record = InputStreamRecord::report(*token, *sequence, *time, *kind, *id, *bytes);
    return reading;
}

// Puts the parser's three outcomes in the same terms as readSlowly: no value, a record, or an
// InputProtocolError. Any other exception is left to escape and end the run.
Reading readFast(std::string_view line) {
    try {
        auto record = InputStreamRecord::parse(line);
        if (!record) return {};
        return {Reading::What::record, *record};
    } catch (const InputProtocolError&) {
        return malformed();
    }
}

const char* name(Reading::What what) {
    switch (what) {
    case Reading::What::none: return "no record";
    case Reading::What::malformed: return "malformed";
    case Reading::What::record: return "a record";
    }
    return "?";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);

    const Reading fast = readFast(line);
    const Reading slow = readSlowly(line);
    require(fast.what == slow.what, "the parser agrees with the grammar on whether a line is a record",
            shown(line) + ": parser says " + name(fast.what) + ", grammar says " + name(slow.what));
    // Without a record there are no fields to compare or print.
    if (fast.what != Reading::What::record) return 0;
    require(fast.record == slow.record, "the parser reads the same fields as the grammar", shown(line));
    require(fast.record.token != 0, "a parsed record never carries token 0", shown(line));

    // The records are compared, not the texts, since the line may have spelled a number as "+7" or
    // "007".
    const std::string printed = fast.record.format();
    const Reading again = readFast(printed);
    require(again.what == Reading::What::record && again.record == fast.record,
            "a parsed record prints back to a line that parses to the same record",
            shown(line) + " printed as " + shown(printed));
    return 0;
}
