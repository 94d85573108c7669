#pragma once
// How each outcome of a line and each rule of the stream session reads, in the trace and on
// the analysis page: one table of each, so the two never tell a verdict differently.
#include "CorvaneInputCLI/diagnosis/RunObserver.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::verdictForms {

using Rule = InputStreamSession::Rule;
using Outcome = LineVerdict::Outcome;

// A record the session did not deliver, and what the session held it against.
struct Refused {
    const InputStreamRecord& record;
    const InputStreamSession::Judgement& judgement;
    std::uint32_t token;  // the session's
    std::uint64_t now;
};

struct RuleForm {
    Rule rule;
    const char* key;   // the trace's statistics count a refusal under it
    const char* name;  // the page's name for the discard
    const char* meaning;  // what such a refusal says, on the page
    // The trace's sentence for the refusal.
    std::string (*sentence)(const Refused& refused);
};

struct OutcomeForm {
    Outcome outcome;
    const char* trace;  // the trace's verdict, or its start where details follow
    const char* name;   // the page's count of such lines
    const char* meaning;  // what such lines are, on the page
};

// The page's names of the discards that no rule of the session makes, and what they mean.
struct DiscardForm {
    const char* name;
    const char* meaning;
};
namespace discard {
constexpr DiscardForm malformed{"malformed record", "a line began as an input record and broke its grammar; the stream was renewed"};
constexpr DiscardForm invalidReport{"invalid report", "a report failed its layout checks; the stream was renewed"};
constexpr DiscardForm overlong{"line too long", "a console line longer than a line may be; the stream was renewed"};
constexpr DiscardForm notUtf8{"line not UTF-8", "a console line that is not UTF-8; the stream was renewed"};
constexpr DiscardForm all[] = {malformed, invalidReport, overlong, notUtf8};
} // namespace discard

const RuleForm& of(Rule rule);
const OutcomeForm& of(Outcome outcome);

// One of the session's limits, in whole milliseconds: "750 ms".
std::string limit(std::uint64_t micros);
// A measured time, to the microsecond: "12.345 ms".
std::string duration(std::int64_t micros);

// Arrival minus the host time the clock offset maps the bridge time to, whatever the bridge's
// time; beyond the range, its nearest end.
std::int64_t lateness(std::uint64_t time, std::int64_t offset, std::uint64_t now);
// A judged record's lateness under the session's offset after judging; none without either.
std::optional<std::int64_t> lateness(const LineVerdict& verdict, std::uint64_t now);
// The lateness of a record the clock window refused, under the offset it was held against: a
// refused ready record has already reset the session and its offset with it.
std::int64_t refusedLateness(const InputStreamRecord& record, const InputStreamSession::Judgement& judgement,
                             std::uint64_t now);

} // namespace corvane::verdictForms
