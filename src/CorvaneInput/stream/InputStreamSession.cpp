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
    floor_.reset();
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

namespace {

// `value` carried from host time `from` to `now` by a drift in parts per million; none when it
// would overflow.
std::optional<std::int64_t> carried(std::int64_t value, std::uint64_t from, std::uint64_t now, std::int64_t drift) {
    const auto rise = static_cast<std::int64_t>(static_cast<__int128>(drift) * (now - from) / 1000000);
    std::int64_t result = 0;
    if (__builtin_add_overflow(value, rise, &result)) return std::nullopt;
    return result;
}

std::optional<std::int64_t> lower(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
    if (!a || !b) return a ? a : b;
    return std::min(*a, *b);
}

} // namespace

// Called with host times that never go back (an earlier one makes the stream stale first).
void InputStreamSession::noteOffset(std::int64_t offset, std::uint64_t now) {
    const std::int64_t drift = driftPerMillion();
    // Slices that leave the history still bound the offset, carried forward by the drift, so
    // that a delay which stays higher is never taken for the clock.
    if (floor_) floor_ = carried(*floor_, floorAt_, now, drift);
    floorAt_ = now;
    auto retire = [&](std::optional<OffsetSlice>& slice) {
        if (slice) floor_ = lower(floor_, carried(slice->smallest, slice->at, now, drift));
        slice.reset();
    };

    const std::uint64_t index = now / offsetSliceLength;
    auto& newest = recentOffsets_[0];
    if (newest && newest->index == index) {
        if (offset < newest->smallest) newest = OffsetSlice{index, offset, now};
    } else {
        retire(recentOffsets_.back());
        std::shift_right(recentOffsets_.begin(), recentOffsets_.end(), 1);
        recentOffsets_[0] = OffsetSlice{index, offset, now};
    }
    for (auto& recent : recentOffsets_)
        if (recent && index - recent->index >= offsetSlices) retire(recent);

    std::optional<std::int64_t> lowest = lower(offset, floor_);
    for (const auto& recent : recentOffsets_)
        if (recent) lowest = lower(lowest, carried(recent->smallest, recent->at, now, drift));
    clockOffset_ = lowest;
}

std::int64_t InputStreamSession::driftPerMillion() const {
    const auto end = std::find(recentOffsets_.begin(), recentOffsets_.end(), std::nullopt);
    if (end == recentOffsets_.begin()) return 0;
    const std::uint64_t newest = recentOffsets_.front()->index;
    const std::uint64_t oldest = std::prev(end)->value().index;
    const std::uint64_t span = newest - oldest + 1;
    if (span < driftSlices) return 0;

    // The lowest offset of each third of the history, oldest third first.
    std::array<std::optional<OffsetSlice>, 3> lowest{};
    for (auto it = recentOffsets_.begin(); it != end; ++it) {
        auto& third = lowest[std::min<std::uint64_t>(2, (it->value().index - oldest) * 3 / span)];
        if (!third || it->value().smallest < third->smallest) third = *it;
    }
    // A drift shows as the same slope on both sides; a step in the delay shows on one side
    // only, or as slopes of opposite sign, and counts for nothing.
    std::array<__int128, 2> slopes{};
    for (std::size_t i = 0; i < slopes.size(); ++i) {
        if (!lowest[i] || !lowest[i + 1]) return 0;
        const __int128 rise = static_cast<__int128>(lowest[i + 1]->smallest) - lowest[i]->smallest;
        slopes[i] = rise * 1000000 / static_cast<__int128>(lowest[i + 1]->at - lowest[i]->at);
    }
    if ((slopes[0] < 0) != (slopes[1] < 0)) return 0;
    const __int128 slope = slopes[0] < 0 ? std::max(slopes[0], slopes[1]) : std::min(slopes[0], slopes[1]);
    return static_cast<std::int64_t>(std::clamp<__int128>(slope, -maxDriftPerMillion, maxDriftPerMillion));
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
