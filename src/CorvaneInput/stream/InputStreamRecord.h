#pragma once
// The text form of the bridge's "EVT input" records: one line gives one record, or nothing
// when it is no input-stream line.
#include "CorvaneInput/base/Error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

class InputProtocolError : public Error {
public:
    enum class Case { malformed };
    // The grammar rule a line broke, for a trace; the error's text is the same for all.
    enum class Rule : std::uint8_t {
        tooLong,
        unknownHead,
        fewerFields,
        moreFields,
        notNumber,
        tooLarge,
        negative,
        strayCharacter,
        tokenZero,
        unknownKind,
        payloadLength,
        payloadNotHex,
        reportMismatch,
    };
    explicit InputProtocolError(Rule rule);
    Case which() const { return Case::malformed; }
    Rule rule() const { return rule_; }
    // What the rule says, as a trace prints it.
    static const char* ruleText(Rule rule);

private:
    Rule rule_;
};

// A report payload (the bytes after the report ID), kept inline so parsing never allocates.
// Only the first `size` bytes of `data` mean anything, so it is left uninitialised: zeroing
// it showed in every parse's profile.
struct ReportBytes {
    static constexpr std::size_t capacity = 138;
    std::array<std::uint8_t, capacity> data;
    std::uint8_t size = 0;

    std::span<const std::uint8_t> view() const { return {data.data(), size}; }
    bool operator==(const ReportBytes& other) const;
};

// One parsed input-stream line: a tagged union of ready, report, release and closed.
// Fields that a case does not carry stay zero.
struct InputStreamRecord {
    enum class Case : std::uint8_t { ready, report, release, closed };

    Case type = Case::closed;
    std::uint32_t token = 0;
    std::uint32_t sequence = 0;
    std::uint64_t time = 0;
    std::uint8_t kind = 0;  // PointerDevice raw value: 2 trackpad, 3 mouse
    std::uint8_t id = 0;    // HID report ID
    ReportBytes bytes;

    // User-provided, so that value-initialising a record (as std::optional does) does not
    // zero the payload buffer first.
    InputStreamRecord() {}

    bool operator==(const InputStreamRecord& other) const;

    // Nothing when the line does not begin with "EVT input"; a record for a well-formed line;
    // throws InputProtocolError for every other "EVT input" line.
    static std::optional<InputStreamRecord> parse(std::string_view line);
    // The record's line, in the grammar `parse` reads: plain decimal numbers, lower-case hex.
    std::string format() const;

    static InputStreamRecord ready(std::uint32_t token, std::uint64_t time, std::uint32_t sequence);
    // Throws InputProtocolError for a payload longer than ReportBytes::capacity.
    static InputStreamRecord report(std::uint32_t token, std::uint32_t sequence, std::uint64_t time,
                                    std::uint8_t kind, std::uint8_t id, std::span<const std::uint8_t> bytes);
    static InputStreamRecord release(std::uint32_t token, std::uint32_t sequence, std::uint64_t time,
                                     std::uint8_t kind);
    static InputStreamRecord closed(std::uint32_t token);
};

} // namespace corvane
