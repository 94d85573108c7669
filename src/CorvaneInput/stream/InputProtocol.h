#pragma once
// The bridge's input stream: the text form of "EVT input" records and the per-token session
// that judges them for token, liveness, clock and sequence.
#include "CorvaneInput/base/Error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvane {

class InputProtocolError : public Error {
public:
    enum class Case { malformed };
    // `rule` names the grammar rule the line broke, for a trace; the text stays the same.
    explicit InputProtocolError(const char* rule = "malformed");
    Case which() const { return Case::malformed; }
    const char* rule() const { return rule_; }

private:
    const char* rule_;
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

    static InputStreamRecord ready(std::uint32_t token, std::uint64_t time, std::uint32_t sequence);
    static InputStreamRecord report(std::uint32_t token, std::uint32_t sequence, std::uint64_t time,
                                    std::uint8_t kind, std::uint8_t id, std::span<const std::uint8_t> bytes);
    static InputStreamRecord release(std::uint32_t token, std::uint32_t sequence, std::uint64_t time,
                                     std::uint8_t kind);
    static InputStreamRecord closed(std::uint32_t token);
};

// The session's answer to every tick and accept.
struct InputStreamUpdate {
    bool reset = false;
    bool renew = false;
    std::optional<InputStreamRecord> record;

    bool operator==(const InputStreamUpdate&) const = default;
};

// Judges the records of one stream token. A plain value: it reads no clock; callers pass the
// host's monotonic time in microseconds.
class InputStreamSession {
public:
    static constexpr std::uint64_t readyTimeout = 750000;
    static constexpr std::uint64_t lateTolerance = 250000;
    static constexpr std::uint64_t earlyTolerance = 10000;
    static constexpr std::uint64_t firstReadyWindow = 250000;
    // The clock offset is the smallest host − bridge time of the ready records of about the
    // last two seconds (four slices of host time, the current one included), so that it
    // follows a bridge clock drifting either way while a late record or a short stall of ours
    // cannot lift it; the window tests above still catch stalls and jumps.
    static constexpr std::uint64_t offsetSliceLength = 500000;
    static constexpr std::size_t offsetSlices = 4;

    explicit InputStreamSession(std::uint32_t token);  // token must not be 0

    std::uint32_t token() const { return token_; }
    bool isReady() const { return lastReady_.has_value(); }
    void markRequested(std::uint64_t now);
    void reset();
    InputStreamUpdate tick(std::uint64_t now);
    InputStreamUpdate accept(const InputStreamRecord& record, std::uint64_t now);

    // Why the last accept or tick answered as it did, for a trace. `ruleDetail` is what the
    // rule held the record against: the sequence expected (sequenceGap), the last bridge time
    // (timeBackwards), the host time of the last ready (stale), of the request
    // (firstReadyLate), the clock offset as a signed value (clockWindow); 0 otherwise.
    enum class Rule : std::uint8_t {
        accepted,
        otherToken,
        invalidated,
        notReady,
        stale,
        timeRange,
        timeBackwards,
        clockWindow,
        firstReadyLate,
        sequenceExhausted,
        sequenceGap,
        closed,
    };
    Rule rule() const { return rule_; }
    std::uint64_t ruleDetail() const { return ruleDetail_; }

    // Read-only views of the state, for tests and diagnostics.
    std::optional<std::uint64_t> lastReady() const { return lastReady_; }
    std::optional<std::uint64_t> lastFirmwareTime() const { return lastFirmwareTime_; }
    std::optional<std::uint32_t> nextSequence() const { return nextSequence_; }
    std::optional<std::int64_t> clockOffset() const { return clockOffset_; }
    std::optional<std::uint64_t> requestedAt() const { return requestedAt_; }
    bool invalidated() const { return invalidated_; }

private:
    bool stale(std::uint64_t now) const;
    bool inClockWindow(std::uint64_t time, std::uint64_t now) const;
    InputStreamUpdate endStream(Rule rule, std::uint64_t detail);
    InputStreamUpdate judged(Rule rule, std::uint64_t detail, InputStreamUpdate update);
    InputStreamUpdate acceptReady(const InputStreamRecord& record, std::uint64_t now);
    InputStreamUpdate acceptInput(const InputStreamRecord& record, std::uint64_t now);
    void noteOffset(std::int64_t offset, std::uint64_t now);

    std::uint32_t token_;
    std::optional<std::uint64_t> lastReady_;
    std::optional<std::uint64_t> lastFirmwareTime_;
    std::optional<std::uint32_t> nextSequence_;
    std::optional<std::int64_t> clockOffset_;
    // The smallest offset of each recent slice of host time, newest first.
    struct OffsetSlice {
        std::uint64_t index = 0;
        std::int64_t smallest = 0;
    };
    std::array<std::optional<OffsetSlice>, offsetSlices> recentOffsets_{};
    std::optional<std::uint64_t> requestedAt_;
    bool invalidated_ = false;
    Rule rule_ = Rule::accepted;
    std::uint64_t ruleDetail_ = 0;
};

} // namespace corvane
