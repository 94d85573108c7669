// Recording a session and playing it back as the bridge (corvane-bridge-sim --replay): the
// helper listening to the replay must count, judge and forward what it did the first time.
// Judged are the final counts, the trace's verdict on every console line (times, tokens and
// lateness figures left out, as they belong to the moment) and the virtual driver's frames.
#include "support/BridgeSimulator.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/TemporaryStateDirectory.h"
#include "support/VirtualDriver.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::filesystem::path recordings = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests" / "data" / "recordings";

std::vector<std::string> fileLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The verdict on each console line of a trace, with what belongs to the moment taken out.
std::vector<std::string> verdicts(const std::filesystem::path& trace) {
    static const std::regex moment(R"(late -?[0-9.]+ ms|(by|came|record) [0-9.]+ ms|token [0-9]+ expected, got [0-9]+)");
    std::vector<std::string> result;
    for (const auto& line : fileLines(trace)) {
        const auto arrow = line.find(" => ");
        if (line.find(" < ") == std::string::npos || arrow == std::string::npos) continue;
        result.push_back(std::regex_replace(line.substr(arrow + 4), moment, "#"));
    }
    return result;
}

// What the helper printed, less the periodic summary, which depends on when it came.
std::vector<std::string> printed(ChildProcess& helper) {
    std::vector<std::string> lines;
    for (const auto& line : helper.lines(ChildProcess::Stream::out))
        if (!line.starts_with("Reports: ")) lines.push_back(line);
    return lines;
}

// Once the recording ends the bridge goes on idle, so a helper still listening judges ready
// records beyond the recording's lines; those, and only those, are left out.
std::vector<std::string> withoutIdleEnd(std::vector<std::string> verdicts, std::size_t recorded) {
    while (verdicts.size() > recorded && verdicts.back() == "#: ready") verdicts.pop_back();
    return verdicts;
}

struct Outcome {
    std::vector<std::string> out;
    std::vector<std::string> verdicts;
};

// Replays `recording` to a foreground dry run until the replay is over, then quits.
Outcome replayDryRun(const std::filesystem::path& recording, const std::filesystem::path& trace) {
    BridgeSimulator bridge({"--replay", recording.string()});
    ChildProcess helper(helperProgram, {"--port", bridge.path(), "--dry-run", "--trace", trace.string()});
    EXPECT_TRUE(bridge.process().waitForStderr("replay finished", 60s)) << bridge.process().text(ChildProcess::Stream::err);
    helper.writeStdin("quit\n");
    EXPECT_EQ(helper.waitForExit().code, 0) << helper.text(ChildProcess::Stream::err);
    return {printed(helper), verdicts(trace)};
}

std::string difference(const Outcome& outcome, const std::vector<std::string>& out,
                       const std::vector<std::string>& expected) {
    std::string text;
    if (outcome.out != out)
        text += "  printed " + ::testing::PrintToString(outcome.out) + "\n  instead of " + ::testing::PrintToString(out) + "\n";
    const auto verdicts = withoutIdleEnd(outcome.verdicts, expected.size());
    std::size_t i = 0;
    while (i < verdicts.size() && i < expected.size() && verdicts[i] == expected[i]) ++i;
    if (i < verdicts.size() || i < expected.size())
        text += "  verdict " + std::to_string(i) + ": " + (i < verdicts.size() ? verdicts[i] : "(none)") +
                "\n  instead of " + (i < expected.size() ? expected[i] : "(none)") + "\n";
    return text;
}

// The test data: each recording was made by a dry run against the simulator; beside it are
// what that run printed (.out) and its trace's verdicts (.verdicts).
class ShippedRecording : public ::testing::TestWithParam<std::string> {};

TEST_P(ShippedRecording, ReplaysToTheSameOutputAndVerdicts) {
    const auto base = recordings / GetParam();
    const auto expectedOut = fileLines(base.string() + ".out");
    const auto expectedVerdicts = fileLines(base.string() + ".verdicts");
    ASSERT_FALSE(expectedVerdicts.empty()) << base;
    const auto trace = std::filesystem::path(::testing::TempDir()) / ("corvane-replay-" + GetParam() + ".trace");
    // The early limit is 10 ms: on a machine busy enough to hold either process back that long
    // a replay can differ from its recording, so it gets three tries; every difference is shown.
    std::string differences;
    bool same = false;
    for (int attempt = 1; attempt <= 3 && !same; ++attempt) {
        Outcome outcome = replayDryRun(base.string() + ".rec", trace);
        same = outcome.out == expectedOut && withoutIdleEnd(outcome.verdicts, expectedVerdicts.size()) == expectedVerdicts;
        if (!same) differences += "attempt " + std::to_string(attempt) + ":\n" + difference(outcome, expectedOut, expectedVerdicts);
    }
    EXPECT_TRUE(same) << differences;
    std::filesystem::remove(trace);
}

INSTANTIATE_TEST_SUITE_P(Recordings, ShippedRecording, ::testing::Values("clean", "stalls", "malformed"));

// The demo (./scripts/demo.sh): the service between the virtual driver and the simulator
// playing every gesture, here recorded, then replayed to a fresh service and driver.
struct ServiceRun {
    std::vector<std::string> out;
    std::vector<std::string> verdicts;
    json driver;
};

ServiceRun finish(ChildProcess& helper, VirtualDriver& driver, const std::filesystem::path& trace) {
    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit().code, 0) << helper.text(ChildProcess::Stream::err);
    return {printed(helper), verdicts(trace), driverState(driver)};
}

TEST(DemoRecording, ReplaysToTheSameCountsVerdictsAndFrames) {
    TemporaryStateDirectory state;
    const std::filesystem::path dir = ::testing::TempDir();
    const auto recording = dir / "corvane-demo.rec", firstTrace = dir / "corvane-demo-1.trace",
               secondTrace = dir / "corvane-demo-2.trace";
    ServiceRun original, replayed;
    {
        VirtualDriver driver;
        BridgeSimulator bridge({"--publish-socket", driver.socket(), "--gesture", "all"});
        ChildProcess helper(helperProgram,
                            {"--service", "--record", recording.string(), "--trace", firstTrace.string()});
        ASSERT_TRUE(helper.waitForStdout("Combined input ready")) << helper.text(ChildProcess::Stream::err);
        std::this_thread::sleep_for(5s);
        original = finish(helper, driver, firstTrace);
    }
    std::string differences;
    bool same = false;
    // Three tries, for the reason given above.
    for (int attempt = 1; attempt <= 3 && !same; ++attempt) {
        VirtualDriver driver;
        BridgeSimulator bridge({"--publish-socket", driver.socket(), "--replay", recording.string()});
        ChildProcess helper(helperProgram, {"--service", "--trace", secondTrace.string()});
        ASSERT_TRUE(bridge.process().waitForStderr("replay finished", 60s))
            << bridge.process().text(ChildProcess::Stream::err);
        replayed = finish(helper, driver, secondTrace);
        same = replayed.out == original.out &&
               withoutIdleEnd(replayed.verdicts, original.verdicts.size()) == original.verdicts;
        if (!same)
            differences += "attempt " + std::to_string(attempt) + ":\n" +
                           difference({replayed.out, replayed.verdicts}, original.out, original.verdicts);
    }
    EXPECT_TRUE(same) << differences;
    // Frames the driver took, where they left the pointer, and what is held at the end.
    for (const char* device : {"trackpad", "mouse"}) {
        EXPECT_EQ(replayed.driver[device]["frames"], original.driver[device]["frames"]) << device;
        EXPECT_EQ(replayed.driver[device]["held"], false) << device;
    }
    EXPECT_EQ(replayed.driver["pointer"], original.driver["pointer"]);
    EXPECT_GT(original.driver["trackpad"]["frames"].get<int>() + original.driver["mouse"]["frames"].get<int>(), 100);
    for (const auto& file : {recording, firstTrace, secondTrace}) std::filesystem::remove(file);
}

} // namespace
