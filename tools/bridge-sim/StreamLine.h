#pragma once
// The simulator's own reading of the bridge's "EVT input" lines, from the record grammar: what
// a recording's lines told the helper, and whether a report the simulator is about to send
// keeps to the report rules.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::bridgesim {

struct StreamLine {
    enum class Type { ready, report, release, closed };
    Type type = Type::closed;
    std::uint32_t token = 0;
    std::uint32_t sequence = 0;
    std::uint64_t time = 0;
    std::uint8_t kind = 0;
    std::uint8_t id = 0;
    std::vector<std::uint8_t> bytes;

    bool operator==(const StreamLine&) const = default;
};

// The fields of a console line: every single space ends one, so two spaces make an empty one.
std::vector<std::string_view> spaceFields(std::string_view line);
// Pairs of hex digits, high nibble first, either case; nothing for an odd count or a non-digit.
std::optional<std::vector<std::uint8_t>> hexBytes(std::string_view text);

// The record a well-formed input-stream line holds; nothing for any other line, whether it is
// no input-stream line at all or a broken one.
std::optional<StreamLine> readStreamLine(std::string_view line);

// Why a report of this kind, id and payload breaks the record grammar's report rules (the
// kinds, and the lengths each report ID allows), or nothing when it keeps to them.
std::optional<std::string> reportRuleProblem(std::uint8_t kind, std::uint8_t id, std::span<const std::uint8_t> bytes);

} // namespace corvane::bridgesim
