/*
 * Finds the wording for a verdict by using its enum value as an index into one of two constexpr
 * tables, and builds the sentence of a refusal from the evidence its judgement holds. The order
 * and length of both tables are proved at compile time, so of() neither searches nor checks
 * bounds. A rule's sentence function gets its evidence through detail() or refusedLateness(), then
 * formats configured bounds with limit() and measured times with duration(), both of which take
 * microseconds. Every lateness, refused or not, ends in the same 128-bit subtraction.
 */
#include "CorvaneInputCLI/diagnosis/VerdictForms.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace corvane::verdictForms {

namespace {

using Session = InputStreamSession;

// Returns a copy of the evidence, or a default Detail when the judgement holds another kind. A
// sentence must therefore ask for the kind its own rule is judged with: another kind still
// compiles, and prints default values.
template <class Detail>
auto detail(const Refused& refused) {
    const Detail* held = refused.judgement.held<Detail>();
    return held ? *held : Detail{};
}

// The lambdas capture nothing, so they convert to the plain function pointer in RuleForm and the
// table can be constexpr. Those returning only a literal must spell out std::string, or they would
// deduce const char* and not convert.
constexpr RuleForm ruleForms[] = {
    {Rule::accepted, "accepted", "accepted", "the record was delivered", [](const Refused&) -> std::string { return "accepted"; }},
    {Rule::otherToken, "token", "other token", "a record of another stream's token, ignored",
     [](const Refused& r) {
         return "ignored: token " + std::to_string(r.token) + " expected, got " + std::to_string(r.record.token);
     }},
    {Rule::invalidated, "ended", "stream already ended", "a record of a stream that had already ended",
     [](const Refused&) -> std::string { return "discarded: this stream already ended"; }},
    {Rule::notReady, "not-ready", "no ready record yet", "a record before its stream's first ready record, ignored",
     [](const Refused&) -> std::string { return "ignored: no ready record yet for this stream"; }},
    {Rule::stale, "stale", "stale stream", "a record that came too long after its stream's last ready record",
     [](const Refused& r) {
         // With now at 1250000 and the last ready record at 400000, the difference of 850000 reads
         // "850.000 ms".
         return "discarded: stale, the last ready record came " +
                duration(static_cast<std::int64_t>(r.now - detail<Session::LastReady>(r).at)) + " before (limit " +
                limit(Session::readyTimeout) + ")";
     }},
    {Rule::timeRange, "time-range", "time out of range", "a bridge time the clock offset cannot map",
     [](const Refused& r) { return "discarded: bridge time " + std::to_string(r.record.time) + " is out of range"; }},
    {Rule::timeBackwards, "time-back", "time went back", "a bridge time earlier than the stream's last one",
     [](const Refused& r) {
         return "discarded: bridge time went back from " + std::to_string(detail<Session::LastBridgeTime>(r).time) +
                " to " + std::to_string(r.record.time);
     }},
    {Rule::clockWindow, "late", "outside the clock window", "a record that came too late or too early for its bridge time",
     [](const Refused& r) {
         // The sign picks both the sentence and the tolerance it names: 900000 reads "late by
         // 900.000 ms" against lateTolerance, while a negative result goes to the early sentence.
         // Exactly zero counts as late.
         const std::int64_t late = refusedLateness(r.record, r.judgement, r.now);
         if (late >= 0)
             return "discarded: late by " + duration(late) + ", past the limit of " + limit(Session::lateTolerance);
         return "discarded: early by " + duration(-late) + ", past the limit of " + limit(Session::earlyTolerance);
     }},
    {Rule::firstReadyLate, "first-ready", "first ready late", "a new stream's first ready record came too long after the request",
     [](const Refused& r) {
         // Both times become signed before the subtraction, so a request stamped after now would
         // show as a negative duration.
         return "discarded: first ready record " +
                duration(static_cast<std::int64_t>(r.now) -
                         static_cast<std::int64_t>(detail<Session::Requested>(r).at)) +
                " after the request (limit " + limit(Session::firstReadyWindow) + ")";
     }},
    {Rule::sequenceExhausted, "sequence-end", "sequence exhausted", "a sequence number with no successor",
     [](const Refused&) {
         // 4294967295 is the one 32-bit number without a successor, so the sentence needs nothing
         // from the record.
         return "discarded: sequence " + std::to_string(std::numeric_limits<std::uint32_t>::max()) +
                " has no successor";
     }},
    {Rule::sequenceGap, "sequence", "sequence gap", "a sequence number other than the next one",
     [](const Refused& r) {
         return "discarded: sequence " + std::to_string(detail<Session::ExpectedSequence>(r).sequence) +
                " expected, got " + std::to_string(r.record.sequence);
     }},
    {Rule::closed, "closed", "stream closed", "the bridge closed the stream",
     [](const Refused&) -> std::string { return "the bridge closed the stream"; }},
};

// The row for refused names only the class of verdict; why a record was refused comes from its row
// in ruleForms.
constexpr OutcomeForm outcomeForms[] = {
    {Outcome::other, "cached for the setup app", "other lines", "lines the helper only keeps for the setup app"},
    {Outcome::capability, "combined input offered", "capability lines", "the bridge offered combined input"},
    {Outcome::shown, "shown", "pairing and firmware lines", "lines about pairing and the firmware, printed"},
    {Outcome::link, "link state", "link lines", "a device's link state"},
    {Outcome::beforeCapability, "ignored: no combined-input capability yet", "input before capability", "input records before the bridge offered combined input, ignored"},
    {Outcome::malformed, "discarded: malformed record", "malformed records", "input records that broke the grammar; each renews the stream"},
    {Outcome::refused, "refused", "records not delivered", "records the stream's session did not deliver (by the rules below, another token or before ready)"},
    {Outcome::ready, "ready", "ready records", "the stream's heartbeat: the bridge's time and sequence"},
    {Outcome::released, "released: let go", "release records", "records that let a device go"},
    {Outcome::invalidReport, "discarded: invalid report", "invalid reports", "reports that failed their layout checks; each renews the stream"},
    {Outcome::noFrame, "counted, no frame (report 0x90)", "reports without a frame", "reports with nothing to forward"},
    {Outcome::waiting, "counted, not sent: waiting for a report with nothing held", "reports waiting for nothing held", "reports counted and not sent: the device waits for one with nothing held"},
    {Outcome::forwarded, "forwarded", "reports forwarded", "reports sent to the virtual device"},
    {Outcome::checked, "checked, not sent", "reports checked (dry run)", "reports checked and not sent: a dry run, or no virtual device"},
};

// Each table lists its cases in their order, so a case is its own index.
constexpr bool inOrder = [] {
    // Runs at compile time and catches swapped or misplaced rows: with the rows of notReady and
    // stale exchanged, index 3 would hold a rule whose value is 4.
    for (std::size_t i = 0; i < std::size(ruleForms); ++i)
        if (static_cast<std::size_t>(ruleForms[i].rule) != i) return false;
    for (std::size_t i = 0; i < std::size(outcomeForms); ++i)
        if (static_cast<std::size_t>(outcomeForms[i].outcome) != i) return false;
    return true;
}();
static_assert(inOrder);
// The order check alone would pass a table that lacks its last rows, so the length is tied to the
// last enumerator. Whoever adds an enumerator after closed, or after checked below, must name the
// new one here as well.
static_assert(std::size(ruleForms) == static_cast<std::size_t>(Rule::closed) + 1);
static_assert(std::size(outcomeForms) == static_cast<std::size_t>(Outcome::checked) + 1);

} // namespace

// The rule must be a named enumerator, since it is used as an index directly. The reference points
// into static storage and stays valid for the whole run.
const RuleForm& of(Rule rule) { return ruleForms[static_cast<std::size_t>(rule)]; }

const OutcomeForm& of(Outcome outcome) { return outcomeForms[static_cast<std::size_t>(outcome)]; }

// Integer division drops any part of a millisecond: 750900 gives "750 ms". Measured times go
// through duration() instead.
std::string limit(std::uint64_t micros) { return std::to_string(micros / 1000) + " ms"; }

std::string duration(std::int64_t micros) {
    // The longest result, for the lowest 64-bit value, takes 24 characters and the terminator, so
    // 32 bytes hold any input.
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(micros) / 1000.0);
    return text;
}

// Positive means late and negative early. With time 1000000 and offset 500000 the record is due at
// 1500000: now at 1512345 gives 12345, now at 1490000 gives -10000.
std::int64_t lateness(std::uint64_t time, std::int64_t offset, std::uint64_t now) {
    // A bridge's time is any 64-bit count: wide enough for every sum, then held to the range.
    const __int128 late = static_cast<__int128>(now) - (static_cast<__int128>(time) + offset);
    // Narrowing without the clamp could flip the sign and turn a hugely early record into a late
    // one. A time of 2^64-1 with offset and now at 0 becomes the lowest 64-bit value.
    return static_cast<std::int64_t>(std::clamp<__int128>(late, std::numeric_limits<std::int64_t>::min(),
                                                          std::numeric_limits<std::int64_t>::max()));
}

std::optional<std::int64_t> lateness(const LineVerdict& verdict, std::uint64_t now) {
    // The stream is tested before its clockOffset is read, and any missing part gives no value,
    // not a lateness of zero.
    if (!verdict.record || !verdict.stream || !verdict.stream->clockOffset) return std::nullopt;
    return lateness(verdict.record->time, *verdict.stream->clockOffset, now);
}

std::int64_t refusedLateness(const InputStreamRecord& record, const InputStreamSession::Judgement& judgement,
                             std::uint64_t now) {
    // Without a held offset the bridge time is taken as host time, so the result is simply now
    // minus the record's time.
    const auto* offset = judgement.held<InputStreamSession::Offset>();
    return lateness(record.time, offset ? offset->hostMinusBridge : 0, now);
}

} // namespace corvane::verdictForms
