// Bridge times at the top of the 64-bit range and far ahead of the clock, in a recording judged
// by --analyze and replayed live by the bridge simulator to a helper with --trace: each is
// refused by its time rule with a lateness that is the true one, and the run goes on sane.
#include "support/BridgeSimulator.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/Rig.h"
#include "support/SourceTree.h"
#include "support/TemporaryStateDirectory.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <gtest/gtest.h>
#include <limits>
#include <regex>
#include <sstream>

using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path& recordings = corvane::testing::shippedRecordings;

constexpr std::uint64_t twoToThe63 = std::uint64_t{1} << 63;

// How a record with a wild time must be judged.
enum class Refusal { outOfRange, early };

struct WildTime {
    const char* name;
    std::uint64_t time;
    Refusal refusal;
};

// In this order, before the recording's own report of the same sequence number.
const WildTime wildTimes[] = {
    {"TwoToThe63", twoToThe63, Refusal::outOfRange},
    {"TopOfTheRange", std::numeric_limits<std::uint64_t>::max(), Refusal::outOfRange},
    {"HugeForwardJump", std::uint64_t{1} << 62, Refusal::early},
    {"LargestComparable", twoToThe63 - 1, Refusal::early},
};
constexpr int wildSequence = 5;

// The clean recording with the wild records put in just before its trackpad report 5, at the
// same moment.
std::string writeWildRecording(const std::string& path) {
    std::ifstream in(recordings / "clean.rec");
    std::ofstream out(path);
    static const std::regex report(R"(^(\d+) < EVT input 1 (\d+) 5 \d+ 2 49 )");
    bool placed = false;
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (!placed && std::regex_search(line, match, report)) {
            for (const auto& wild : wildTimes)
                out << match[1] << " < EVT input 1 " << match[2] << " " << wildSequence << " " << wild.time
                    << " 2 49 000500241ab5033028204021\n";
            placed = true;
        }
        out << line << "\n";
    }
    return path;
}

struct TracedRecord {
    std::int64_t tracedAt = 0;  // µs: the line's time of day live, the recorded time in the analysis
    std::uint64_t time = 0;
    std::string verdict;
};

// "22:46:39.799187" or "0.026087" as microseconds.
std::int64_t microsecondsOfLineTime(const std::string& text) {
    const std::size_t at = text.find('.');
    std::int64_t seconds = 0;
    std::istringstream fields(text.substr(0, at));
    for (std::string field; std::getline(fields, field, ':');) seconds = seconds * 60 + std::stoll(field);
    return seconds * 1'000'000 + std::stoll(text.substr(at + 1));
}

// The trace's lines for trackpad records of `sequence`, in order: when traced, bridge time and verdict.
std::vector<TracedRecord> tracedRecords(const std::string& trace, int sequence) {
    static const std::regex line(R"(^([0-9:.]+) < EVT input 1 \d+ (\d+) (\d+) 2 49 [0-9a-f]+ => (.*)$)");
    std::vector<TracedRecord> records;
    std::istringstream in(trace);
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (std::regex_search(text, match, line) && std::stoi(match[2]) == sequence)
            records.push_back({microsecondsOfLineTime(match[1]), std::stoull(match[3]), match[4]});
    }
    return records;
}

double millisecondsAfter(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    return at == std::string::npos ? std::nan("") : std::stod(text.substr(at + label.size()));
}

// "early by 9223370310420536.123 ms" as microseconds, exactly: a double of that size has no
// millisecond left.
std::int64_t microsecondsAfter(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    if (at == std::string::npos) return std::numeric_limits<std::int64_t>::min();
    std::istringstream number(text.substr(at + label.size()));
    std::string whole, fraction;
    std::getline(number, whole, '.');
    number >> std::setw(3) >> fraction;
    const bool negative = whole.starts_with('-');
    const std::int64_t magnitude = std::llabs(std::stoll(whole)) * 1000 + std::stoll(fraction);
    return negative ? -magnitude : magnitude;
}

// Each wild record is refused by its rule; one early by the jump says how early it truly is,
// against the report that follows it at the same moment; that report is taken on time.
void expectWildTimesJudged(const std::string& trace) {
    const auto records = tracedRecords(trace, wildSequence);
    ASSERT_EQ(records.size(), std::size(wildTimes) + 1) << trace.substr(0, 4000);
    const TracedRecord& onTime = records.back();
    const double lateness = millisecondsAfter(onTime.verdict, "late ");
    const std::int64_t onTimeLateness = microsecondsAfter(onTime.verdict, "late ");
    EXPECT_TRUE(onTime.verdict.starts_with("trackpad seq 5, late ")) << onTime.verdict;
    EXPECT_LT(std::abs(lateness), 250.0) << onTime.verdict;
    for (std::size_t i = 0; i < std::size(wildTimes); ++i) {
        const WildTime& wild = wildTimes[i];
        const TracedRecord& record = records[i];
        SCOPED_TRACE(wild.name);
        if (wild.refusal == Refusal::outOfRange) {
            EXPECT_EQ(record.verdict,
                      "trackpad seq 5: discarded: bridge time " + std::to_string(record.time) + " is out of range; let go");
            continue;
        }
        ASSERT_TRUE(record.verdict.starts_with("trackpad seq 5: discarded: early by ")) << record.verdict;
        EXPECT_TRUE(record.verdict.ends_with(" ms, past the limit of 10 ms; let go")) << record.verdict;
        // Against the report after it, whose lateness is known: the wild record is as early as it
        // is ahead of that report, less that report's lateness, plus the time between the two
        // (none in a recording). That time is read off the lines' stamps, taken as each line is
        // written, a little after it was judged: 20 ms leaves room for a loaded machine, and an
        // overflowed difference would be off by about 2^63 µs.
        const std::int64_t early = microsecondsAfter(record.verdict, "early by ");
        const auto ahead = static_cast<std::int64_t>(record.time - onTime.time);
        const std::int64_t between = onTime.tracedAt - record.tracedAt;
        EXPECT_LE(std::llabs(early - (ahead - onTimeLateness + between)), 20'000)
            << record.verdict << "\nand then " << onTime.verdict << "\n" << between << " µs between the two lines";
    }
}

// The trackpad's statistics for the time the wild records came in (each line covers 5 s); empty
// while there are none yet.
std::string statisticsOfTheWildRecords(const std::string& trace) {
    const auto wild = trace.find(" " + std::to_string(wildTimes[0].time) + " 2 49 ");
    if (wild == std::string::npos) return "";
    const auto at = trace.find(" stats trackpad: ", wild);
    if (at == std::string::npos) return "";
    const auto start = trace.rfind('\n', at) + 1;
    return trace.substr(start, trace.find('\n', at) - start);
}

// Only the taken reports' lateness, within the late limit, and the refusals counted by rule.
void expectSaneStatistics(const std::string& trace) {
    const std::string stats = statisticsOfTheWildRecords(trace);
    ASSERT_FALSE(stats.empty()) << "no statistics for the trackpad";
    for (const char* label : {"late p50 ", ", p99 ", ", max "}) {
        const double value = millisecondsAfter(stats, label);
        EXPECT_TRUE(value > -10.0 && value < 250.0) << label << "in " << stats;
    }
    EXPECT_NE(stats.find("early=2"), std::string::npos) << stats;
    EXPECT_NE(stats.find("time-range=2"), std::string::npos) << stats;
}

TEST(WildBridgeTime, TheAnalysisRefusesEachByItsRuleAndKeepsItsStatisticsSane) {
    TemporaryStateDirectory dir;
    const std::string trace = dir.file("trace");
    ChildProcess analysis(helperProgram, {"--analyze", writeWildRecording(dir.file("wild.rec")), "--trace", trace});
    ASSERT_EQ(analysis.waitForExit(30s).code, 0) << analysis.text(ChildProcess::Stream::err);
    const std::string traced = readText(trace);
    expectWildTimesJudged(traced);
    expectSaneStatistics(traced);
    EXPECT_NE(traced.find("discards: early=2 time-range=2\n"), std::string::npos) << "other discards";
}

TEST(WildBridgeTime, ALiveHelperRefusesEachByItsRuleAndKeepsItsStatisticsSane) {
    TemporaryStateDirectory dir;
    const std::string trace = dir.file("trace");
    BridgeSimulator bridge({"--replay", writeWildRecording(dir.file("wild.rec"))});
    ChildProcess helper(helperProgram, {"--port", bridge.path(), "--dry-run", "--trace", trace});
    // The recording lasts under 3 s; a loaded machine delays the replay, never shortens it.
    ASSERT_TRUE(bridge.process().waitForStderr("bridge-sim: replay finished", 30s))
        << bridge.process().text(ChildProcess::Stream::err);
    // Statistics come every 5 s.
    ASSERT_TRUE(eventually([&] { return !statisticsOfTheWildRecords(readText(trace)).empty(); }, 20s))
        << readText(trace);
    helper.writeStdin("quit\n");
    ASSERT_EQ(helper.waitForExit(10s).code, 0) << helper.text(ChildProcess::Stream::err);
    const std::string traced = readText(trace);
    expectWildTimesJudged(traced);
    expectSaneStatistics(traced);
}

} // namespace
