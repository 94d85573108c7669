// The trace's verdicts, in-process: console lines go through the runtime's handler (a fake
// console plays the bridge, dry run), and a watcher collects what the run tells it.
#include "CorvaneInput/base/Hex.h"
#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInputCLI/process/RuntimeError.h"
#include "CorvaneInputCLI/runtime/Runtime.h"
#include "CorvaneInputCLI/diagnosis/Trace.h"
#include "support/CapturedOutput.h"
#include "support/FakeConsole.h"
#include "support/TemporaryDirectory.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace corvane;
using corvane::testing::CapturedOutput;
using corvane::testing::ConsoleRun;
using corvane::testing::TemporaryDirectory;
using Outcome = LineVerdict::Outcome;
using Rule = InputStreamSession::Rule;

namespace {

// What the run said about each line: the outcome, the session's rule and detail, and the
// trace's text for it, taken at the call.
struct Seen {
    std::string line;
    Outcome outcome;
    Rule rule = Rule::accepted;
    InputStreamSession::Detail detail;
    std::string text;
};

class Collector : public RunObserver {
public:
    void started(std::string_view, std::uint64_t) override {}
    void line(std::string_view line, const LineVerdict& verdict, std::uint64_t now) override {
        Seen seen{std::string(line), verdict.outcome, Rule::accepted, {}, {}};
        if (verdict.stream) {
            seen.rule = verdict.stream->judgement.rule;
            seen.detail = verdict.stream->judgement.detail;
        }
        seen.text = Trace::describe(verdict, now);
        lines.push_back(seen);
    }
    void lostLine(bool overlong, std::uint64_t) override { lost.push_back(overlong); }
    void sent(std::string_view command, std::uint64_t) override { commands.emplace_back(command); }
    void expired(std::uint64_t, std::uint64_t) override {}
    void summary(std::uint64_t) override {}
    void ended(std::string_view, std::uint64_t) override {}

    std::vector<Seen> lines;
    std::vector<bool> lost;
    std::vector<std::string> commands;
};

// Trackpad payloads: header and one contact, resting (touching) or lifted.
const std::string lifted = "000000" "000000000000000001";
const std::string resting = "000000" "000080140a1e280100";
// Two contacts that both carry identifier 6.
const std::string twins = "000000" "e8037d003028204016" "d0077d003028204016";

class TraceVerdicts : public ::testing::Test {
protected:
    void start(RunObserver* observer) {
        run = std::make_unique<ConsoleRun>(RunSettings{.dryRun = true, .watchers = {observer}});
        runtime = &**run;
    }
    std::string token() const { return std::to_string(runtime->forwarder().token()); }
    static std::string at(std::int64_t shift = 0) { return std::to_string(bridgeTime(shift)); }
    static std::uint64_t bridgeTime(std::int64_t shift = 0) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(platform::uptimeMicroseconds()) + shift);
    }
    void ready(std::uint32_t seq) { runtime->handle(InputStreamRecord::ready(runtime->forwarder().token(), bridgeTime(), seq).format()); }
    void report(std::uint32_t seq, const std::string& hex, std::int64_t shift = 0, std::uint8_t id = 49) {
        const auto bytes = hexBytes(hex);
        ASSERT_TRUE(bytes) << hex;
        runtime->handle(InputStreamRecord::report(runtime->forwarder().token(), seq, bridgeTime(shift), 2, id, *bytes).format());
    }

    CapturedOutput output;
    Collector seen;
    std::unique_ptr<ConsoleRun> run;
    Runtime* runtime = nullptr;
};

TEST_F(TraceVerdicts, EachLineCarriesTheVerdictOfThePartThatJudgedIt) {
    start(&seen);
    runtime->handle("EVT input.ready 1 5 0 0");  // before the capability
    runtime->handle("EVT capabilities combined=1");
    ready(0);
    report(0, lifted);
    report(1, resting);
    report(3, lifted);                             // sequence 2 is missing
    report(4, lifted, 45000);  // 45 ms early: the clock moving on while it is handled keeps it in the 40s
    const std::string old = token();
    runtime->handle("EVT input 1 " + old + " 5 " + at() + " 2 49 000");  // odd payload
    runtime->handle("EVT input.ready 1 " + old + " " + at() + " 6");      // the stream just replaced
    runtime->handle("EVT link device=trackpad connected=1");
    runtime->handle("EVT firmware image=combined-input");
    runtime->handle("EVT battery 50");

    struct Expected {
        Outcome outcome;
        Rule rule;
        std::string text;
    };
    const std::vector<Expected> expected = {
        {Outcome::beforeCapability, Rule::accepted, "ignored: no combined-input capability yet"},
        {Outcome::capability, Rule::accepted, "combined input offered"},
        {Outcome::ready, Rule::accepted, ": ready"},
        {Outcome::checked, Rule::accepted, "trackpad seq 0, late "},
        {Outcome::checked, Rule::accepted, "trackpad seq 1, late "},
        {Outcome::refused, Rule::sequenceGap, "trackpad seq 3: discarded: sequence 2 expected, got 3; let go"},
        {Outcome::refused, Rule::clockWindow, "past the limit of 10 ms; let go"},
        {Outcome::malformed, Rule::accepted,
         "discarded: malformed record (payload is not an even run of 2 to 276 hex digits); let go; stream renewed"},
        {Outcome::refused, Rule::otherToken, "ignored: token "},
        {Outcome::link, Rule::accepted, "link state"},
        {Outcome::shown, Rule::accepted, "shown"},
        {Outcome::other, Rule::accepted, "cached for the setup app"},
    };
    ASSERT_EQ(seen.lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(seen.lines[i].line + " => " + seen.lines[i].text);
        EXPECT_EQ(seen.lines[i].outcome, expected[i].outcome);
        EXPECT_EQ(seen.lines[i].rule, expected[i].rule);
        EXPECT_NE(seen.lines[i].text.find(expected[i].text), std::string::npos);
    }
    EXPECT_EQ(seen.lines[5].detail, InputStreamSession::Detail(InputStreamSession::ExpectedSequence{2}));
    const std::string& late = seen.lines[6].text;
    EXPECT_NE(late.find("trackpad seq 4: discarded: early by 4"), std::string::npos) << late;
    // The renewal the malformed record caused is traced as commands, after its line.
    ASSERT_GE(seen.commands.size(), 2u);
    EXPECT_EQ(seen.commands[seen.commands.size() - 2].rfind("input off ", 0), 0u);
    EXPECT_EQ(seen.commands.back(), "input on " + token());
}

TEST_F(TraceVerdicts, AnInvalidReportNamesItsRuleAndByte) {
    start(&seen);
    runtime->handle("EVT capabilities combined=1");
    ready(0);
    report(0, twins);
    ASSERT_EQ(seen.lines.back().outcome, Outcome::invalidReport);
    EXPECT_NE(seen.lines.back().text.find("duplicate contact identifier at payload byte 20"), std::string::npos)
        << seen.lines.back().text;

}

// The parser already refuses what the frame check's other rules catch; their texts, directly.
TEST(TraceText, NamesTheFrameRuleAndWhereItTripped) {
    const auto record = InputStreamRecord::report(7, 3, 1000, 3, 0x12, std::vector<std::uint8_t>(7));
    const InputDecodeError length(InputDecodeError::Case::invalidLength, 12), id(InputDecodeError::Case::unsupportedReport, 0x31);
    LineVerdict verdict{.outcome = Outcome::invalidReport, .record = record, .decodeError = length};
    EXPECT_EQ(Trace::describe(verdict, 0),
              "mouse seq 3: discarded: invalid report, a payload of 12 bytes is no whole number of contacts; let go; "
              "stream renewed");
    verdict.decodeError = id;
    EXPECT_EQ(Trace::describe(verdict, 0),
              "mouse seq 3: discarded: invalid report, report ID 0x31 is not the device's; let go; stream renewed");
}

TEST_F(TraceVerdicts, AReportHeldWhileDisarmedWaitsAndTheNextIsForwardedOnlyWithADevice) {
    start(&seen);
    runtime->handle("EVT capabilities combined=1");
    ready(0);
    report(0, resting);
    report(1, lifted);
    ASSERT_EQ(seen.lines.size(), 4u);
    EXPECT_EQ(seen.lines[2].outcome, Outcome::waiting);
    EXPECT_NE(seen.lines[2].text.find("waiting for a report with nothing held"), std::string::npos);
    EXPECT_EQ(seen.lines[3].outcome, Outcome::checked);  // dry run: no device to forward to
}

// A report that passed its checks shows what it carries after its verdict, on the same line;
// a report refused or without a frame shows only its verdict.
TEST_F(TraceVerdicts, AReportThatPassedShowsWhatItCarriesAfterItsVerdict) {
    start(&seen);
    runtime->handle("EVT capabilities combined=1");
    ready(0);
    report(0, resting);
    report(1, lifted);
    report(2, "0102", 0, 144);
    runtime->handle("EVT input 1 " + token() + " 3 " + at() + " 3 18 01000000000000");
    report(5, resting);
    ASSERT_EQ(seen.lines.size(), 7u);
    const std::pair<Outcome, std::string> expected[] = {
        {Outcome::waiting, "counted, not sent: waiting for a report with nothing held | button up, contact 0 at (0, 1024) "
                           "touching"},
        {Outcome::checked, "checked, not sent | button up, contact 1 at (0, 0) lifted"},
        {Outcome::noFrame, "counted, no frame (report 0x90)"},
        {Outcome::waiting, "counted, not sent: waiting for a report with nothing held | button 1"},
        {Outcome::refused, "discarded: sequence 4 expected, got 5; let go"},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Seen& line = seen.lines[i + 2];
        EXPECT_EQ(line.outcome, expected[i].first) << line.text;
        EXPECT_TRUE(line.text.ends_with(expected[i].second)) << line.text;
    }
}

// The helper's own output is the same with a trace as without one.
TEST_F(TraceVerdicts, ATraceChangesNothingTheHelperPrints) {
    auto feed = [&](RunObserver* observer) {
        CapturedOutput mine;
        start(observer);
        runtime->handle("EVT capabilities combined=1");
        runtime->handle("EVT link device=trackpad connected=1");
        ready(0);
        report(0, lifted);
        report(2, lifted);
        runtime->handle("EVT input 1 " + token() + " 3 " + at() + " 2 49 000");
        ready(0);
        report(0, twins);
        return std::make_tuple(mine.out(), runtime->forwarder().reports(), runtime->forwarder().interruptions());
    };
    const auto plain = feed(nullptr);
    runtime = nullptr;
    run.reset();
    const auto traced = feed(&seen);
    EXPECT_EQ(plain, traced);
    EXPECT_FALSE(seen.lines.empty());
}

// Feeds a dry-run runtime that a trace to a file watches; the file's lines. `feed` gets the
// console's path.
std::vector<std::string> tracedLines(const std::function<void(Runtime&, Trace&, const std::string&)>& feed) {
    // A directory of its own: the tests run as parallel processes.
    const TemporaryDirectory dir("corvane-trace");
    const std::string path = dir.path() + "/trace.txt";
    CapturedOutput output;
    {
        Trace trace(path);
        ConsoleRun run(RunSettings{.dryRun = true, .watchers = {&trace}});
        feed(*run, trace, run.console.path());
    }
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A trace file: one line per console line and command, and statistics per device.
TEST(TraceFile, WritesLinesCommandsAndStatistics) {
    std::string console;
    const auto lines = tracedLines([&](Runtime& runtime, Trace& trace, const std::string& path) {
        console = path;
        const std::uint64_t start = platform::uptimeMicroseconds();
        trace.started(path, start);
        runtime.handle("EVT capabilities combined=1");
        const auto report = [&](std::uint32_t seq) {
            runtime.handle(InputStreamRecord::report(runtime.forwarder().token(), seq, platform::uptimeMicroseconds(), 2, 49,
                                                     *hexBytes(lifted))
                               .format());
        };
        runtime.handle(InputStreamRecord::ready(runtime.forwarder().token(), platform::uptimeMicroseconds(), 0).format());
        for (std::uint32_t seq = 0; seq < 4; ++seq) report(seq);
        report(9);
        trace.summary(start + 2000000);
    });

    auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("@ open " + console));
    EXPECT_TRUE(has("< EVT capabilities combined=1 => combined input offered"));
    EXPECT_TRUE(has("trackpad seq 3, late "));
    EXPECT_TRUE(has("discarded: sequence 4 expected, got 9"));
    // Four reports counted in two seconds; one discard by the sequence rule.
    EXPECT_TRUE(has("stats trackpad: 2.0 reports/s, late p50 ")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("; discards: sequence=1"));
    EXPECT_TRUE(has("stats mouse: 0.0 reports/s; discards: none"));
    // Each line begins with the time of day.
    for (const auto& line : lines) EXPECT_TRUE(line.size() > 16 && line[2] == ':' && line[8] == '.') << line;
}

// A ready record outside the clock window ends the stream, which clears the session's offset
// before the trace counts the refusal: the statistics still see it came early.
TEST(TraceFile, AReadyRecordRefusedAsEarlyIsCountedEarly) {
    const auto lines = tracedLines([](Runtime& runtime, Trace& trace, const std::string&) {
        const std::uint64_t start = platform::uptimeMicroseconds();
        auto ready = [&](std::int64_t ahead) {
            const auto time = static_cast<std::int64_t>(platform::uptimeMicroseconds()) + ahead;
            runtime.handle(InputStreamRecord::ready(runtime.forwarder().token(), static_cast<std::uint64_t>(time), 0).format());
        };
        runtime.handle("EVT capabilities combined=1");
        ready(0);
        ready(45000);  // 45 ms ahead of the first one's clock, past the 10 ms allowed
        trace.summary(start + 1000000);
    });
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[2].find("discarded: early by 4"), std::string::npos) << lines[2];
    EXPECT_TRUE(lines.back().ends_with("stats stream; discards: early=1")) << ::testing::PrintToString(lines);
}

TEST(TraceFile, AFileThatCannotBeWrittenIsAnError) {
    try {
        Trace trace(std::string("/nonexistent-dir/trace.txt"));
        FAIL() << "no error";
    } catch (const RuntimeError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Cannot write the trace /nonexistent-dir/trace.txt: ", 0), 0u);
    }
}

} // namespace
