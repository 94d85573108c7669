#pragma once
// The per-token session that judges the bridge's input records for token, liveness, clock and
// sequence, and what it answers.
#include "CorvaneInput/base/Error.h"
#include "CorvaneInput/stream/InputStreamRecord.h"

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

namespace corvane {

// A session made with token 0, which no stream carries.
class InputStreamTokenError : public Error {
public:
    InputStreamTokenError() : Error("input stream token must not be 0") {}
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
    // The clock offset follows a bridge clock that drifts, not the delay of the console: it
    // falls at once to the smallest host − bridge time of a ready record, and rises only by
    // the drift that the lowest offsets of the last tens of seconds show, at most
    // `maxDriftPerMillion`. A delay that builds up faster is thus judged late, and a latency
    // episode leaves the offset where it was, so the records after it are not early.
    static constexpr std::uint64_t offsetSliceLength = 1000000;
    static constexpr std::size_t offsetSlices = 32;
    // The drift is taken from the slopes between the lowest offsets of the history's oldest,
    // middle and newest thirds, the one nearer zero, and only when both have the same sign: a
    // step in the delay (an episode of latency, a stall of ours) moves one third's lowest
    // offset at most. No drift counts before each third spans two slices.
    static constexpr std::size_t driftSlices = 6;
    // A crystal is far better; the clocks of cheaper boards run up to 2 % off.
    static constexpr std::int64_t maxDriftPerMillion = 25000;

    // Throws InputStreamTokenError for token 0.
    explicit InputStreamSession(std::uint32_t token);

    std::uint32_t token() const { return token_; }
    bool isReady() const { return lastReady_.has_value(); }
    void markRequested(std::uint64_t now);
    void reset();
    InputStreamUpdate tick(std::uint64_t now);
    InputStreamUpdate accept(const InputStreamRecord& record, std::uint64_t now);

    // Why the last accept or tick answered as it did, for a trace.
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
    // What a rule held the record against, read before the rule's reset clears it.
    struct ExpectedSequence {
        std::uint32_t sequence;
        bool operator==(const ExpectedSequence&) const = default;
    };
    struct LastBridgeTime {
        std::uint64_t time;
        bool operator==(const LastBridgeTime&) const = default;
    };
    struct LastReady {
        std::uint64_t at;  // host time
        bool operator==(const LastReady&) const = default;
    };
    struct Requested {
        std::uint64_t at;  // host time
        bool operator==(const Requested&) const = default;
    };
    struct Offset {
        std::int64_t hostMinusBridge;
        bool operator==(const Offset&) const = default;
    };
    using Detail = std::variant<std::monostate, ExpectedSequence, LastBridgeTime, LastReady, Requested, Offset>;
    // The rule and its detail: ExpectedSequence for sequenceGap, LastBridgeTime for
    // timeBackwards, LastReady for stale, Requested for firstReadyLate, Offset for clockWindow;
    // nothing for the others.
    struct Judgement {
        Rule rule = Rule::accepted;
        Detail detail;

        // The detail, when it is of kind T.
        template <class T>
        const T* held() const {
            return std::get_if<T>(&detail);
        }
        bool operator==(const Judgement&) const = default;
    };
    const Judgement& judgement() const { return judgement_; }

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
    InputStreamUpdate endStream(Rule rule, Detail detail = {});
    InputStreamUpdate judged(Rule rule, Detail detail, InputStreamUpdate update);
    InputStreamUpdate acceptReady(const InputStreamRecord& record, std::uint64_t now);
    InputStreamUpdate acceptInput(const InputStreamRecord& record, std::uint64_t now);
    void noteOffset(std::int64_t offset, std::uint64_t now);
    std::int64_t driftPerMillion() const;
    Detail offsetDetail() const;

    std::uint32_t token_;
    std::optional<std::uint64_t> lastReady_;
    std::optional<std::uint64_t> lastFirmwareTime_;
    std::optional<std::uint32_t> nextSequence_;
    std::optional<std::int64_t> clockOffset_;
    // The lowest offset of each recent slice of host time and when it was seen, newest first.
    struct OffsetSlice {
        std::uint64_t index = 0;
        std::int64_t smallest = 0;
        std::uint64_t at = 0;
    };
    std::array<std::optional<OffsetSlice>, offsetSlices> recentOffsets_{};
    // The lowest offset of the slices that left the history, as of floorAt_.
    std::optional<std::int64_t> floor_;
    std::uint64_t floorAt_ = 0;
    std::optional<std::uint64_t> requestedAt_;
    bool invalidated_ = false;
    Judgement judgement_;
};

} // namespace corvane
