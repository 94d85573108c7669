// The per-token stream session: token, liveness, clock window and sequence judged record by
// record, as (reset, renew, record) answers.
#include "CorvaneInput/stream/InputStreamSession.h"
#include "support/InputStreamPrint.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace corvane {
namespace {

constexpr std::uint32_t token = 0x5EED;
constexpr std::uint32_t otherToken = 0xBEEF;
constexpr std::uint32_t lastSequence = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t twoTo63 = std::uint64_t{1} << 63;
constexpr std::uint64_t h0 = 10'000'000;  // host time of the first ready
constexpr std::uint64_t t0 = 2'000'000;   // bridge time of the first ready
constexpr std::uint64_t requested = 9'900'000;
// Just over the early tolerance, so a report this far after the first ready cannot arrive
// before that ready did.
constexpr std::uint64_t d = 20'000;

InputStreamRecord ready(std::uint64_t time, std::uint32_t sequence, std::uint32_t of = token) {
    return InputStreamRecord::ready(of, time, sequence);
}
InputStreamRecord report(std::uint32_t sequence, std::uint64_t time, std::uint32_t of = token) {
    static constexpr std::array<std::uint8_t, 3> header{0x01, 0, 0};
    return InputStreamRecord::report(of, sequence, time, 2, 0x31, header);
}
InputStreamRecord release(std::uint32_t sequence, std::uint64_t time) {
    return InputStreamRecord::release(token, sequence, time, 3);
}
InputStreamRecord closed(std::uint32_t of = token) { return InputStreamRecord::closed(of); }

struct Answer {
    bool reset;
    bool renew;
    bool delivers;  // the record fed in comes back to be acted on
};
constexpr Answer quiet{false, false, false};
constexpr Answer delivered{false, false, true};
constexpr Answer deliveredWithReset{true, false, true};
constexpr Answer dropped{true, false, false};
constexpr Answer ended{true, true, false};

struct Step {
    enum class Action { tick, accept, request } action;
    std::uint64_t now;
    InputStreamRecord record{};
    Answer answer = quiet;
};

Step tickAt(std::uint64_t now, Answer answer) { return {Step::Action::tick, now, {}, answer}; }
Step feed(const InputStreamRecord& record, std::uint64_t now, Answer answer) {
    return {Step::Action::accept, now, record, answer};
}
Step requestAt(std::uint64_t now) { return {Step::Action::request, now}; }

struct Scenario {
    std::string name;
    std::vector<Step> steps;
};

// The first ready of a stream, at host h0 with bridge time t0 and sequence 0.
Step firstReady() { return feed(ready(t0, 0), h0, delivered); }

// A report of sequence 0 and bridge time t0 + d expected at host h0 + d, arriving `late`
// microseconds after that (negative: early).
Scenario clockWindow(std::string name, std::int64_t late, bool inWindow) {
    const std::uint64_t arrival = h0 + d + late;
    if (inWindow) {
        return {std::move(name),
                {firstReady(), feed(report(0, t0 + d), arrival, delivered),
                 feed(report(1, t0 + d), arrival, delivered)}};
    }
    // Refused without a change: the same record is still the expected one.
    return {std::move(name),
            {firstReady(), feed(report(0, t0 + d), arrival, dropped), feed(report(0, t0 + d), h0 + d, delivered)}};
}

std::vector<Scenario> scenarios() {
    return {
        {"NewSessionIgnoresReportsAndNeverTimesOut",
         {tickAt(0, quiet), tickAt(std::numeric_limits<std::uint64_t>::max(), quiet), feed(report(0, t0), h0, quiet),
          feed(release(0, t0), h0, quiet), firstReady(), feed(report(0, t0 + d), h0 + d, delivered)}},

        // The first ready against the first request.
        {"FirstReadyAtEndOfWindow",
         {requestAt(requested), requestAt(requested + 100'000), feed(ready(t0, 0), requested + 250'000, delivered)}},
        {"FirstReadyAfterWindowEndsStream",
         {requestAt(requested), requestAt(requested + 200'000), feed(ready(t0, 0), requested + 250'001, ended),
          feed(ready(t0, 0), requested + 250'002, ended), tickAt(requested + 250'003, quiet)}},
        {"FirstReadyBeforeRequestEndsStream", {requestAt(requested), feed(ready(t0, 0), requested - 1, ended)}},
        {"FirstReadyUnrequestedAcceptedAnyTime", {feed(ready(t0, 0), 1'000'000'000'000, delivered)}},

        // The first ready's sequence.
        {"FirstReadySequenceFiveAsksForResetAndSetsExpected",
         {feed(ready(t0, 5), h0, deliveredWithReset), feed(report(5, t0 + d), h0 + d, delivered),
          feed(release(6, t0 + d), h0 + d, delivered)}},
        {"FirstReadySequenceFiveRefusesSequenceZero",
         {feed(ready(t0, 5), h0, deliveredWithReset), feed(report(0, t0 + d), h0 + d, dropped),
          feed(report(1, t0 + d), h0 + d, delivered)}},

        // The clock window around a report's expected host time.
        clockWindow("ReportAtEarliest", -10'000, true),
        clockWindow("ReportAtLatest", 250'000, true),
        clockWindow("ReportOneTooEarly", -10'001, false),
        clockWindow("ReportOneTooLate", 250'001, false),
        {"ReportBeforeLastReadyIsStale", {firstReady(), feed(report(0, t0), h0 - 1, ended)}},

        // Sequence and bridge-time order.
        {"SequenceGapDropsOneAndContinues",
         {firstReady(), feed(report(0, t0 + 1'000), h0 + 1'000, delivered),
          feed(report(2, t0 + 2'000), h0 + 2'000, dropped), feed(release(3, t0 + 3'000), h0 + 3'000, delivered),
          feed(report(4, t0 + 4'000), h0 + 4'000, delivered)}},
        {"BridgeTimeGoingBackIsDropped",
         {firstReady(), feed(report(0, t0 + 5'000), h0 + 5'000, delivered),
          feed(report(1, t0 + 4'999), h0 + 5'000, dropped), feed(report(1, t0 + 5'000), h0 + 5'000, delivered)}},
        {"ReportBeforeFirstReadyBridgeTimeIsDropped",
         {firstReady(), feed(report(0, t0 - 1), h0, dropped), feed(report(0, t0), h0, delivered)}},

        // Values beyond signed 64 bits.
        {"ReportTimeTwoTo63IsDropped",
         {firstReady(), feed(report(0, twoTo63), h0, dropped), feed(report(0, t0), h0, delivered)}},
        {"ReportNowTwoTo63IsDropped",
         {feed(ready(t0, 0), twoTo63 - 1, delivered), feed(report(0, t0), twoTo63, dropped),
          feed(report(0, t0), twoTo63 - 1, delivered)}},
        {"ReadyTimeTwoTo63EndsStream", {feed(ready(twoTo63, 0), h0, ended)}},
        {"ReadyNowTwoTo63EndsStream", {feed(ready(t0, 0), twoTo63, ended)}},
        {"ReadyLargestSignedValuesAccepted", {feed(ready(twoTo63 - 1, 0), twoTo63 - 1, delivered)}},
        {"ClockWindowOverflowIsDropped",
         {feed(ready(0, 0), twoTo63 - 1, delivered), feed(report(0, 1), twoTo63 - 1, dropped),
          feed(report(0, 0), twoTo63 - 1, delivered)}},

        // Later ready records.
        {"LaterReadyAtLatest", {firstReady(), feed(ready(t0 + 100'000, 0), h0 + 350'000, delivered)}},
        {"LaterReadyOneTooLateEndsStream", {firstReady(), feed(ready(t0 + 100'000, 0), h0 + 350'001, ended)}},
        {"LaterReadyAtEarliest", {firstReady(), feed(ready(t0 + 100'000, 0), h0 + 90'000, delivered)}},
        {"LaterReadyOneTooEarlyEndsStream", {firstReady(), feed(ready(t0 + 100'000, 0), h0 + 89'999, ended)}},
        {"LaterReadyBridgeTimeBackEndsStream", {firstReady(), feed(ready(t0 - 1, 0), h0, ended)}},
        {"LaterReadyResequences",
         {firstReady(), feed(report(0, t0 + 1'000), h0 + 1'000, delivered),
          feed(ready(t0 + 2'000, 1), h0 + 2'000, delivered), feed(ready(t0 + 3'000, 7), h0 + 3'000, deliveredWithReset),
          feed(report(7, t0 + 4'000), h0 + 4'000, delivered)}},
        {"ReadyKeepsStreamAlive",
         {firstReady(), feed(ready(t0 + 700'000, 0), h0 + 700'000, delivered), tickAt(h0 + 1'449'999, quiet),
          tickAt(h0 + 1'450'000, ended)}},

        // Liveness.
        {"TickEndsStreamAtReadyTimeout",
         {firstReady(), tickAt(h0 + 749'999, quiet), tickAt(h0 + 750'000, ended), tickAt(h0 + 750'001, quiet),
          feed(ready(t0 + 750'001, 0), h0 + 750'001, ended)}},
        {"TickBeforeLastReadyEndsStream", {firstReady(), tickAt(h0 - 1, ended)}},
        {"StaleReportEndsStream", {firstReady(), feed(report(0, t0 + 750'000), h0 + 750'000, ended)}},
        {"StaleReadyEndsStream", {firstReady(), feed(ready(t0 + 750'000, 0), h0 + 750'000, ended)}},

        // Sequence exhaustion.
        {"LastSequenceEndsStream",
         {feed(ready(t0, lastSequence - 1), h0, deliveredWithReset),
          feed(report(lastSequence - 1, t0 + 1'000), h0 + 1'000, delivered),
          feed(report(lastSequence, t0 + 2'000), h0 + 2'000, ended), feed(report(0, t0 + 3'000), h0 + 3'000, ended)}},
        {"LastSequenceOutOfOrderEndsStream",
         {firstReady(), feed(report(lastSequence, t0 + 1'000), h0 + 1'000, ended)}},
        {"LastSequenceMustFirstPassClockTests",
         {feed(ready(t0, lastSequence), h0, deliveredWithReset), feed(report(lastSequence, t0 - 1), h0, dropped),
          feed(report(lastSequence, t0 + 100'000), h0, dropped), feed(report(lastSequence, t0), h0, ended)}},

        // Closing and other tokens.
        {"EverythingEndsAfterClosed",
         {firstReady(), feed(closed(), h0 + 1'000, ended), feed(ready(t0 + 2'000, 0), h0 + 2'000, ended),
          feed(report(0, t0 + 2'000), h0 + 2'000, ended), feed(release(0, t0 + 2'000), h0 + 2'000, ended),
          feed(closed(), h0 + 2'000, ended), tickAt(h0 + 10'000'000, quiet)}},
        {"ClosedBeforeReadyEndsStream", {feed(closed(), h0, ended), feed(report(0, t0), h0, ended)}},
        {"OtherTokensChangeNothing",
         {firstReady(), feed(closed(otherToken), h0, quiet), feed(ready(t0 + 500, 9, otherToken), h0 + 500, quiet),
          feed(report(0, t0 + 600, otherToken), h0 + 600, quiet), feed(report(0, t0 + 700), h0 + 700, delivered)}},
        {"OtherTokensReadyDoesNotMakeReady",
         {feed(ready(t0, 0, otherToken), h0, quiet), feed(report(0, t0), h0, quiet), tickAt(h0 + 10'000'000, quiet)}},
    };
}

class InputStreamSessionScenario : public testing::TestWithParam<Scenario> {};

TEST_P(InputStreamSessionScenario, AnswersEveryStep) {
    InputStreamSession session(token);
    const auto& steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1));
        InputStreamUpdate update;
        switch (step.action) {
        case Step::Action::request: session.markRequested(step.now); continue;
        case Step::Action::tick: update = session.tick(step.now); break;
        case Step::Action::accept: update = session.accept(step.record, step.now); break;
        }
        const InputStreamUpdate expected{step.answer.reset, step.answer.renew,
                                         step.answer.delivers ? std::optional(step.record) : std::nullopt};
        EXPECT_EQ(update, expected);
        // A stream that is over stays over: nothing is ready any more.
        if (step.answer.renew) {
            EXPECT_TRUE(session.invalidated() && !session.isReady());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, InputStreamSessionScenario, testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<Scenario>& info) { return info.param.name; });

auto snapshot(const InputStreamSession& s) {
    return std::tuple(s.lastReady(), s.lastFirmwareTime(), s.nextSequence(), s.clockOffset(), s.requestedAt(),
                      s.invalidated());
}

TEST(InputStreamSession, StartsEmpty) {
    const InputStreamSession session(token);
    EXPECT_EQ(session.token(), token);
    EXPECT_FALSE(session.isReady());
    EXPECT_EQ(snapshot(session), std::tuple(std::optional<std::uint64_t>(), std::optional<std::uint64_t>(),
                                            std::optional<std::uint32_t>(), std::optional<std::int64_t>(),
                                            std::optional<std::uint64_t>(), false));
}

TEST(InputStreamSession, RefusesTokenZero) { EXPECT_THROW(InputStreamSession(0), InputStreamTokenError); }

// Each answer names its rule and what the rule held the record against, taken before the
// reset a refusal of the stream itself brings.
struct JudgementCase {
    const char* name;
    // Brings the session to the judgement, ending with the call that makes it.
    void (*feed)(InputStreamSession& session);
    InputStreamSession::Judgement expected;
};

void readyAtH0(InputStreamSession& s) { (void)s.accept(ready(t0, 0), h0); }

using Session = InputStreamSession;
using JudgedRule = Session::Rule;

const JudgementCase judgementCases[] = {
    {"Accepted", readyAtH0, {JudgedRule::accepted, {}}},
    {"OtherToken", [](Session& s) { (void)s.accept(ready(t0, 0, otherToken), h0); }, {JudgedRule::otherToken, {}}},
    {"NotReady", [](Session& s) { (void)s.accept(report(0, t0), h0); }, {JudgedRule::notReady, {}}},
    {"Closed", [](Session& s) { (void)s.accept(closed(), h0); }, {JudgedRule::closed, {}}},
    {"Invalidated",
     [](Session& s) {
         (void)s.accept(closed(), h0);
         (void)s.accept(ready(t0, 0), h0);
     },
     {JudgedRule::invalidated, {}}},
    {"StaleOnTick",
     [](Session& s) {
         readyAtH0(s);
         (void)s.tick(h0 + Session::readyTimeout);
     },
     {JudgedRule::stale, Session::LastReady{h0}}},
    {"TimeRange",
     [](Session& s) {
         readyAtH0(s);
         (void)s.accept(report(0, twoTo63), h0);
     },
     {JudgedRule::timeRange, {}}},
    {"TimeBackwards",
     [](Session& s) {
         readyAtH0(s);
         (void)s.accept(report(0, t0 - 1), h0);
     },
     {JudgedRule::timeBackwards, Session::LastBridgeTime{t0}}},
    {"ReportLate",
     [](Session& s) {
         readyAtH0(s);
         (void)s.accept(report(0, t0 + d), h0 + d + Session::lateTolerance + 1);
     },
     {JudgedRule::clockWindow, Session::Offset{static_cast<std::int64_t>(h0 - t0)}}},
    {"ReadyEarlyKeepsTheOffsetItEnded",
     [](Session& s) {
         readyAtH0(s);
         (void)s.accept(ready(t0 + 100000, 0), h0 + 100000 - Session::earlyTolerance - 1);
     },
     {JudgedRule::clockWindow, Session::Offset{static_cast<std::int64_t>(h0 - t0)}}},
    {"FirstReadyLate",
     [](Session& s) {
         s.markRequested(requested);
         (void)s.accept(ready(t0, 0), requested + Session::firstReadyWindow + 1);
     },
     {JudgedRule::firstReadyLate, Session::Requested{requested}}},
    {"ReadyMovesTheSequence", [](Session& s) { (void)s.accept(ready(t0, 5), h0); },
     {JudgedRule::sequenceGap, Session::ExpectedSequence{0}}},
    {"ReportSequenceGap",
     [](Session& s) {
         readyAtH0(s);
         (void)s.accept(report(1, t0 + d), h0 + d);
     },
     {JudgedRule::sequenceGap, Session::ExpectedSequence{0}}},
    {"SequenceExhausted",
     [](Session& s) {
         (void)s.accept(ready(t0, lastSequence), h0);
         (void)s.accept(report(lastSequence, t0 + d), h0 + d);
     },
     {JudgedRule::sequenceExhausted, {}}},
};

class InputStreamSessionJudgement : public testing::TestWithParam<JudgementCase> {};

TEST_P(InputStreamSessionJudgement, NamesTheRuleAndWhatItHeldTheRecordAgainst) {
    InputStreamSession session(token);
    GetParam().feed(session);
    EXPECT_EQ(session.judgement(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, InputStreamSessionJudgement, testing::ValuesIn(judgementCases),
                         [](const testing::TestParamInfo<JudgementCase>& info) { return info.param.name; });

// Only the first request since creation counts, and a reset keeps it.
TEST(InputStreamSession, MarkRequestedKeepsFirstTime) {
    InputStreamSession session(token);
    session.markRequested(requested);
    session.markRequested(requested + 250'000);
    EXPECT_EQ(session.requestedAt(), requested);
    session.reset();
    session.markRequested(requested + 500'000);
    EXPECT_EQ(session.requestedAt(), requested);
}

TEST(InputStreamSession, FirstReadySetsStreamState) {
    InputStreamSession session(token);
    session.accept(ready(t0, 3), h0);
    EXPECT_TRUE(session.isReady());
    EXPECT_EQ(session.lastReady(), h0);
    EXPECT_EQ(session.lastFirmwareTime(), t0);
    EXPECT_EQ(session.nextSequence(), 3u);
    EXPECT_EQ(session.clockOffset(), static_cast<std::int64_t>(h0 - t0));
}

// A bridge clock ahead of the host's gives a negative offset.
TEST(InputStreamSession, ClockOffsetMayBeNegative) {
    InputStreamSession session(token);
    session.accept(ready(h0 + 5'000'000, 0), h0);
    EXPECT_EQ(session.clockOffset(), -5'000'000);
    EXPECT_EQ(session.accept(report(0, h0 + 5'000'100), h0 + 100).record, report(0, h0 + 5'000'100));
}

// The offset is the smallest seen over the recent ready records: a later ready within the
// window may only lower it.
TEST(InputStreamSession, LaterReadyOnlyLowersClockOffset) {
    InputStreamSession session(token);
    const auto offset0 = static_cast<std::int64_t>(h0 - t0);
    session.accept(ready(t0, 0), h0);
    ASSERT_EQ(session.accept(ready(t0 + 100'000, 0), h0 + 95'000), InputStreamUpdate({false, false, ready(t0 + 100'000, 0)}));
    EXPECT_EQ(session.clockOffset(), offset0 - 5'000);
    ASSERT_TRUE(session.accept(ready(t0 + 200'000, 0), h0 + 203'000).record);
    EXPECT_EQ(session.clockOffset(), offset0 - 5'000);
    EXPECT_EQ(session.lastReady(), h0 + 203'000);
    EXPECT_EQ(session.lastFirmwareTime(), t0 + 200'000);
    // Reports are now expected against the lowered offset: 5'001 early is in the window, where
    // against the first offset it would be 10'001 early.
    EXPECT_TRUE(session.accept(report(0, t0 + 300'000), h0 + 289'999).record);
}

TEST(InputStreamSession, ResetClearsStreamButKeepsTokenAndRequest) {
    InputStreamSession session(token);
    session.markRequested(requested);
    session.accept(ready(t0, 0), h0);
    session.reset();
    EXPECT_EQ(session.token(), token);
    EXPECT_FALSE(session.isReady());
    EXPECT_EQ(snapshot(session), std::tuple(std::optional<std::uint64_t>(), std::optional<std::uint64_t>(),
                                            std::optional<std::uint32_t>(), std::optional<std::int64_t>(),
                                            std::optional<std::uint64_t>(requested), true));
}

// Timing and order faults of a single report ask for a reset and leave the stream as it was.
TEST(InputStreamSession, DroppedReportLeavesStateUnchanged) {
    const std::vector<std::pair<const char*, Step>> faults{
        {"bridge time back", feed(report(1, t0 + 999), h0 + 1'000, dropped)},
        {"too early", feed(report(1, t0 + 50'000), h0 + 39'999, dropped)},
        {"too late", feed(report(1, t0 + 2'000), h0 + 252'001, dropped)},
        {"time 2^63", feed(report(1, twoTo63), h0 + 2'000, dropped)},
    };
    for (const auto& [name, step] : faults) {
        SCOPED_TRACE(name);
        InputStreamSession session(token);
        session.accept(ready(t0, 0), h0);
        session.accept(report(0, t0 + 1'000), h0 + 1'000);
        const auto before = snapshot(session);
        EXPECT_EQ(session.accept(step.record, step.now), InputStreamUpdate({true, false, std::nullopt}));
        EXPECT_EQ(snapshot(session), before);
    }
}

// A gap moves the expected sequence past the dropped record; a delivered one past itself.
TEST(InputStreamSession, SequenceAndBridgeTimeFollowAcceptedRecords) {
    InputStreamSession session(token);
    session.accept(ready(t0, 0), h0);
    session.accept(report(0, t0 + 1'000), h0 + 1'000);
    EXPECT_EQ(session.nextSequence(), 1u);
    EXPECT_EQ(session.lastFirmwareTime(), t0 + 1'000);
    session.accept(report(5, t0 + 2'000), h0 + 2'000);
    EXPECT_EQ(session.nextSequence(), 6u);
    EXPECT_EQ(session.lastFirmwareTime(), t0 + 2'000);
    EXPECT_FALSE(session.invalidated());
}

// ---- A bridge clock that runs at its own rate ----

// What one simulated stream did.
struct StreamRun {
    int resets = 0;
    int renewals = 0;
    std::uint64_t delivered = 0;
    std::uint64_t sent = 0;
    std::optional<std::uint64_t> firstReset;  // host µs after the start
};

// How the bridge and the console behave in one simulated stream.
struct StreamConditions {
    double rate = 1.0;  // the bridge clock's speed against the host's
    std::uint64_t seconds = 10;
    // From stallAt (host µs after the start) we read nothing for stallFor, then everything
    // that waited at once.
    std::uint64_t stallAt = 0;
    std::uint64_t stallFor = 0;
    // Lines sent from slowAt for slowFor take slowBy longer to reach us.
    std::uint64_t slowAt = 0;
    std::uint64_t slowFor = 0;
    std::uint64_t slowBy = 0;
    // From growAt on, each line takes growBy µs longer per second than the one before.
    std::uint64_t growAt = 0;
    std::uint64_t growBy = 0;
};

// Streams simulated time as the firmware does: a ready record every 100 ms and a trackpad
// report every 9 ms, stamped by a bridge clock running at its own rate. Each line reaches us 1
// to 5 ms after it was sent (plus whatever the conditions add), in order. No waiting: the host
// clock is the loop's own.
StreamRun stream(const StreamConditions& c) {
    constexpr std::uint64_t readyEvery = 100'000;
    constexpr std::uint64_t reportEvery = 9'000;
    InputStreamSession session(token);
    StreamRun run;
    std::uint32_t sequence = 0;
    std::uint64_t arrival = h0;
    std::uint32_t noise = 12345;
    auto feedAt = [&](const InputStreamRecord& record, std::uint64_t elapsed) {
        noise = noise * 1103515245 + 12345;
        std::uint64_t delay = 1'000 + (noise >> 16) % 4'000;
        if (elapsed >= c.slowAt && elapsed < c.slowAt + c.slowFor) delay += c.slowBy;
        if (c.growBy > 0 && elapsed > c.growAt) delay += (elapsed - c.growAt) * c.growBy / 1'000'000;
        arrival = std::max(arrival, h0 + elapsed + delay);
        const std::uint64_t readAt = arrival >= h0 + c.stallAt && arrival < h0 + c.stallAt + c.stallFor
                                         ? h0 + c.stallAt + c.stallFor
                                         : arrival;
        const InputStreamUpdate tick = session.tick(readAt);
        const InputStreamUpdate update = session.accept(record, readAt);
        run.resets += tick.reset || update.reset;
        run.renewals += tick.renew || update.renew;
        if ((tick.reset || update.reset) && !run.firstReset) run.firstReset = readAt - h0;
        if (update.record && record.type == InputStreamRecord::Case::report) ++run.delivered;
    };
    const std::uint64_t end = c.seconds * 1'000'000;
    for (std::uint64_t elapsed = 0, nextReady = 0, nextReport = 50'000; elapsed < end;) {
        const bool readyFirst = nextReady <= nextReport;
        elapsed = readyFirst ? nextReady : nextReport;
        const auto bridgeTime = t0 + static_cast<std::uint64_t>(static_cast<double>(elapsed) * c.rate);
        if (readyFirst) {
            feedAt(ready(bridgeTime, sequence), elapsed);
            nextReady += readyEvery;
        } else {
            feedAt(report(sequence++, bridgeTime), elapsed);
            ++run.sent;
            nextReport += reportEvery;
        }
    }
    return run;
}

StreamRun streamWithClockRate(double rate, std::uint64_t seconds, std::uint64_t stallAt = 0,
                              std::uint64_t stallFor = 0) {
    return stream({.rate = rate, .seconds = seconds, .stallAt = stallAt, .stallFor = stallFor});
}

// A bridge clock 0.5 % (or even 2 %) slow or fast streams ten minutes without one reset: the
// offset follows the drift both ways.
TEST(InputStreamSessionClockRate, DriftEitherWayNeverResetsTheStream) {
    for (double rate : {0.995, 1.005, 0.98, 1.02}) {
        const StreamRun run = streamWithClockRate(rate, 600);
        EXPECT_EQ(run.resets, 0) << rate;
        EXPECT_EQ(run.renewals, 0) << rate;
        EXPECT_EQ(run.delivered, run.sent) << rate;
        EXPECT_GT(run.sent, 60'000u) << rate;
    }
}

// Following the drift does not loosen the window: a clock 15 % slow outruns the late limit
// within seconds, and one that jumps ahead is refused at its next record.
TEST(InputStreamSessionClockRate, AClockFarOffStillResetsTheStream) {
    EXPECT_GT(streamWithClockRate(0.85, 10).renewals, 0);
    EXPECT_GT(streamWithClockRate(1.15, 10).renewals, 0);

    InputStreamSession session(token);
    session.accept(ready(t0, 0), h0);
    session.accept(ready(t0 + 100'000, 0), h0 + 100'000);
    // 11 ms ahead of the offset is past the early limit, for a report and for a ready.
    EXPECT_EQ(session.accept(report(0, t0 + 161'000), h0 + 150'000), InputStreamUpdate({true, false, std::nullopt}));
    EXPECT_EQ(session.accept(ready(t0 + 211'000, 0), h0 + 200'000), InputStreamUpdate({true, true, std::nullopt}));
}

// A stall of ours (a busy host) delivers a burst of late records at once; they must not lift
// the offset, or every timely record after them would look early.
TEST(InputStreamSessionClockRate, AShortStallOfOursDoesNotMoveTheOffset) {
    for (std::uint64_t stallAt : {3'000'000u, 3'400'000u, 3'499'000u}) {
        const StreamRun run = streamWithClockRate(1.0, 10, stallAt, 200'000);
        EXPECT_EQ(run.resets, 0) << stallAt;
        EXPECT_EQ(run.delivered, run.sent) << stallAt;
    }
}

// The offset follows a drifting clock and not the console's delay. Streams that must run
// without a single reset, every report delivered: nothing held is ever let go.
struct SteadyCase {
    const char* name;
    StreamConditions conditions;
};

const SteadyCase steadyCases[] = {
    {"HalfPercentSlow", {.rate = 0.995, .seconds = 70}},
    {"HalfPercentFast", {.rate = 1.005, .seconds = 70}},
    // 40 ms more latency for 3 s, then none: the records after it are on time, not early.
    {"LatencyEpisodeEarly", {.seconds = 20, .slowAt = 1'000'000, .slowFor = 3'000'000, .slowBy = 40'000}},
    {"LatencyEpisodeAfterFiveSeconds", {.seconds = 20, .slowAt = 5'000'000, .slowFor = 3'000'000, .slowBy = 40'000}},
    {"LatencyEpisodeLater", {.seconds = 60, .slowAt = 40'300'000, .slowFor = 3'000'000, .slowBy = 40'000}},
    {"LatencyEpisodesOneAfterAnother",
     {.seconds = 30, .stallAt = 10'000'000, .stallFor = 200'000, .slowAt = 6'000'000, .slowFor = 3'000'000,
      .slowBy = 40'000}},
    {"LatencyEpisodeOnASlowClock",
     {.rate = 0.995, .seconds = 70, .slowAt = 50'000'000, .slowFor = 3'000'000, .slowBy = 40'000}},
    {"LatencyEpisodeOnAFastClock",
     {.rate = 1.005, .seconds = 70, .slowAt = 50'000'000, .slowFor = 3'000'000, .slowBy = 40'000}},
    {"LatencyEpisodeOnATwoPercentSlowClock",
     {.rate = 0.98, .seconds = 70, .slowAt = 50'000'000, .slowFor = 3'000'000, .slowBy = 40'000}},
};

void PrintTo(const SteadyCase& c, std::ostream* out) { *out << c.name; }

class InputStreamClockSteady : public testing::TestWithParam<SteadyCase> {};

TEST_P(InputStreamClockSteady, StreamsWithoutAReset) {
    const StreamRun run = stream(GetParam().conditions);
    EXPECT_EQ(run.resets, 0) << "first reset " << run.firstReset.value_or(0) << " µs after the start";
    EXPECT_EQ(run.delivered, run.sent);
    EXPECT_GT(run.sent, 1'000u);
}

INSTANTIATE_TEST_SUITE_P(Clock, InputStreamClockSteady, testing::ValuesIn(steadyCases),
                         [](const testing::TestParamInfo<SteadyCase>& info) { return info.param.name; });

// Streams whose delay builds up faster than a clock drifts: the late limit sees it within
// 5 s, whether it starts with the stream or after the drift has been learnt.
const SteadyCase buildingCases[] = {
    {"TenPercentSlow", {.rate = 0.9, .seconds = 10}},
    {"OneHundredMillisecondsLaterEverySecond", {.seconds = 10, .growBy = 100'000}},
    {"OneHundredMillisecondsLaterEverySecondAfterAMinute", {.seconds = 70, .growAt = 60'000'000, .growBy = 100'000}},
    {"TenPercentSlowerAfterAMinuteOfTwoPercentSlow",
     {.rate = 0.98, .seconds = 70, .growAt = 60'000'000, .growBy = 100'000}},
    {"TenPercentSlowerAfterAMinuteOfTwoPercentFast",
     {.rate = 1.02, .seconds = 70, .growAt = 60'000'000, .growBy = 100'000}},
};

class InputStreamClockBuilding : public testing::TestWithParam<SteadyCase> {};

TEST_P(InputStreamClockBuilding, ResetsWithinFiveSeconds) {
    const StreamConditions& c = GetParam().conditions;
    const StreamRun run = stream(c);
    ASSERT_TRUE(run.firstReset) << "no reset in " << c.seconds << " s";
    EXPECT_GE(*run.firstReset, c.growAt);
    EXPECT_LE(*run.firstReset, c.growAt + 5'000'000);
    EXPECT_GT(run.renewals, 0);
}

INSTANTIATE_TEST_SUITE_P(Clock, InputStreamClockBuilding, testing::ValuesIn(buildingCases),
                         [](const testing::TestParamInfo<SteadyCase>& info) { return info.param.name; });

// A delay that steps up and stays never lifts the offset, not even once the records from
// before the step have left the history; a ready on time again is in the window.
TEST(InputStreamClockOffset, ADelayThatStaysHigherIsNotTakenForTheClock) {
    InputStreamSession session(token);
    const auto base = static_cast<std::int64_t>(h0 - t0);
    std::uint64_t at = h0;
    std::uint64_t time = t0;
    for (; at < h0 + 20'000'000; at += 100'000, time += 100'000) ASSERT_TRUE(session.accept(ready(time, 0), at).record);
    for (; at < h0 + 80'000'000; at += 100'000, time += 100'000) {
        ASSERT_TRUE(session.accept(ready(time, 0), at + 40'000).record) << at - h0;
        ASSERT_EQ(session.clockOffset(), base) << at - h0;
    }
    EXPECT_EQ(session.accept(ready(time, 0), at), InputStreamUpdate({false, false, ready(time, 0)}));
    EXPECT_EQ(session.clockOffset(), base);
}

// A clock that drifts is followed at its rate once the history shows it, and no faster than
// the largest drift.
TEST(InputStreamClockOffset, FollowsADriftUpToTheLargest) {
    for (const double slowBy : {0.01, 0.02, 0.05}) {
        InputStreamSession session(token);
        std::uint64_t at = h0;
        for (; at < h0 + 40'000'000; at += 100'000) {
            const auto time = t0 + static_cast<std::uint64_t>(static_cast<double>(at - h0) * (1 - slowBy));
            (void)session.accept(ready(time, 0), at);
        }
        const auto truth = static_cast<std::int64_t>(static_cast<double>(at - 100'000 - h0) * slowBy);
        const double largest = static_cast<double>(InputStreamSession::maxDriftPerMillion) / 1e6;
        // A drift past the largest is not followed: its records fall outside the clock window,
        // which may have ended the stream, offset and all.
        if (!session.clockOffset()) {
            EXPECT_GT(slowBy, largest) << "a drift the session follows ended its stream";
            continue;
        }
        const std::int64_t followed = *session.clockOffset() - static_cast<std::int64_t>(h0 - t0);
        if (slowBy <= largest) {
            EXPECT_LE(followed, truth) << slowBy;
            EXPECT_GE(followed, truth - 1'000) << slowBy;
        } else {
            EXPECT_LE(followed, static_cast<std::int64_t>(40e6 * largest)) << slowBy;
        }
    }
}

} // namespace
} // namespace corvane
