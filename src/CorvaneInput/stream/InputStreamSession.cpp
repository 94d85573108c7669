#include "CorvaneInput/stream/InputStreamSession.h"

#include <algorithm>
#include <limits>

namespace corvane {

namespace {

InputStreamUpdate nothing() { return {}; }
InputStreamUpdate dropped() { return {true, false, std::nullopt}; }
InputStreamUpdate ended() { return {true, true, std::nullopt}; }

constexpr std::uint64_t signedLimit = std::uint64_t{1} << 63;
bool fitsSigned(std::uint64_t value) { return value < signedLimit; }

} // namespace

InputStreamSession::InputStreamSession(std::uint32_t token) : token_(token) {
    if (token == 0) throw InputStreamTokenError();
}

void InputStreamSession::markRequested(std::uint64_t now) {
    if (!requestedAt_) requestedAt_ = now;
}

void InputStreamSession::reset() {
    lastReady_.reset();
    lastFirmwareTime_.reset();
    nextSequence_.reset();
    clockOffset_.reset();
    recentOffsets_ = {};
    invalidated_ = true;
}

bool InputStreamSession::stale(std::uint64_t now) const {
    return lastReady_ && (now < *lastReady_ || now - *lastReady_ >= readyTimeout);
}

bool InputStreamSession::inClockWindow(std::uint64_t time, std::uint64_t now) const {
    // Both times are below 2^63 here, so they fit the signed arithmetic.
    std::int64_t expected = 0;
    if (__builtin_add_overflow(static_cast<std::int64_t>(time), *clockOffset_, &expected) || expected < 0)
        return false;
    const auto arrival = static_cast<std::int64_t>(now);
    // Both are non-negative, so the differences cannot overflow.
    return arrival >= expected ? static_cast<std::uint64_t>(arrival - expected) <= lateTolerance
                               : static_cast<std::uint64_t>(expected - arrival) <= earlyTolerance;
}

// The detail arrives as an argument, so it is read before reset() clears the state it comes
// from (the order in which a call's arguments are evaluated is unspecified).
InputStreamUpdate InputStreamSession::endStream(Rule rule, Detail detail) {
    judged(rule, std::move(detail), nothing());
    reset();
    return ended();
}

// Notes why the answer was given.
InputStreamUpdate InputStreamSession::judged(Rule rule, Detail detail, InputStreamUpdate update) {
    judgement_ = {rule, std::move(detail)};
    return update;
}

// A ready stream always has an offset; 0 stands in where a record comes without one.
InputStreamSession::Detail InputStreamSession::offsetDetail() const { return Offset{clockOffset_.value_or(0)}; }

InputStreamUpdate InputStreamSession::tick(std::uint64_t now) {
    if (!stale(now)) return nothing();
    return endStream(Rule::stale, LastReady{*lastReady_});
}

InputStreamUpdate InputStreamSession::accept(const InputStreamRecord& record, std::uint64_t now) {
    if (record.token != token_) return judged(Rule::otherToken, {}, nothing());
    switch (record.type) {
    case InputStreamRecord::Case::closed: return endStream(Rule::closed);
    case InputStreamRecord::Case::ready: return acceptReady(record, now);
    case InputStreamRecord::Case::report:
    case InputStreamRecord::Case::release: return acceptInput(record, now);
    }
    return nothing();
}

InputStreamUpdate InputStreamSession::acceptReady(const InputStreamRecord& record, std::uint64_t now) {
    if (invalidated_) return judged(Rule::invalidated, {}, ended());
    if (stale(now)) return endStream(Rule::stale, LastReady{*lastReady_});
    if (!fitsSigned(record.time) || !fitsSigned(now)) return endStream(Rule::timeRange);
    if (lastFirmwareTime_ && record.time < *lastFirmwareTime_)
        return endStream(Rule::timeBackwards, LastBridgeTime{*lastFirmwareTime_});
    if (clockOffset_) {
        if (!inClockWindow(record.time, now))
            return endStream(Rule::clockWindow, offsetDetail());
    } else if (requestedAt_ && (now < *requestedAt_ || now - *requestedAt_ > firstReadyWindow)) {
        return endStream(Rule::firstReadyLate, Requested{*requestedAt_});
    }

    const std::uint32_t previous = nextSequence_.value_or(0);
    const auto offset = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(record.time);
    nextSequence_ = record.sequence;
    noteOffset(offset, now);
    lastReady_ = now;
    lastFirmwareTime_ = record.time;
    // A ready that moves the sequence still counts; the rule says why the state was reset.
    if (previous != record.sequence) return judged(Rule::sequenceGap, ExpectedSequence{previous}, {true, false, record});
    return judged(Rule::accepted, {}, {false, false, record});
}

// Called with host times that never go back (an earlier one makes the stream stale first).
void InputStreamSession::noteOffset(std::int64_t offset, std::uint64_t now) {
    const std::uint64_t slice = now / offsetSliceLength;
    if (recentOffsets_[0] && recentOffsets_[0]->index == slice) {
        recentOffsets_[0]->smallest = std::min(recentOffsets_[0]->smallest, offset);
    } else {
        std::shift_right(recentOffsets_.begin(), recentOffsets_.end(), 1);
        recentOffsets_[0] = OffsetSlice{slice, offset};
    }
    std::int64_t smallest = offset;
    for (const auto& recent : recentOffsets_)
        if (recent && slice - recent->index < offsetSlices) smallest = std::min(smallest, recent->smallest);
    clockOffset_ = smallest;
}

InputStreamUpdate InputStreamSession::acceptInput(const InputStreamRecord& record, std::uint64_t now) {
    if (invalidated_) return judged(Rule::invalidated, {}, ended());
    if (!lastReady_) return judged(Rule::notReady, {}, nothing());
    if (stale(now)) return endStream(Rule::stale, LastReady{*lastReady_});
    if (!fitsSigned(record.time) || !fitsSigned(now)) return judged(Rule::timeRange, {}, dropped());
    if (lastFirmwareTime_ && record.time < *lastFirmwareTime_)
        return judged(Rule::timeBackwards, LastBridgeTime{*lastFirmwareTime_}, dropped());
    if (!clockOffset_ || !inClockWindow(record.time, now))
        return judged(Rule::clockWindow, offsetDetail(), dropped());

    lastFirmwareTime_ = record.time;
    if (record.sequence == std::numeric_limits<std::uint32_t>::max())
        return endStream(Rule::sequenceExhausted);
    const std::uint32_t expected = nextSequence_.value_or(0);
    nextSequence_ = record.sequence + 1;
    if (record.sequence != expected) return judged(Rule::sequenceGap, ExpectedSequence{expected}, dropped());
    judgement_ = {};
    return {false, false, record};
}

} // namespace corvane
