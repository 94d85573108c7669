// Recording a session and playing it back as the bridge (corvane-bridge-sim --replay): the
// helper listening to the replay must count, judge and forward what it did the first time.
// Judged are the final counts, the trace's verdict on every console line (times, tokens and
// lateness figures left out, as they belong to the moment) and the virtual driver's frames.
#include "CorvaneInput/bridge/ConsoleRecord.h"
#include "CorvaneInput/stream/InputStreamRecord.h"

#include "support/BridgeSimulator.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/SourceTree.h"
#include "support/TemporaryDirectory.h"
#include "support/TemporaryStateDirectory.h"
#include "support/TraceVerdicts.h"
#include "support/VirtualDriver.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::filesystem::path& recordings = corvane::testing::shippedRecordings;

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
    std::string err;
};

// Replays `recording` to a foreground dry run until the replay is over, lets the helper run
// on for `pastTheEnd`, then quits.
Outcome replayDryRun(const std::filesystem::path& recording, const std::filesystem::path& trace,
                     std::chrono::milliseconds pastTheEnd = 0ms) {
    BridgeSimulator bridge({"--replay", recording.string()});
    ChildProcess helper(helperProgram, {"--port", bridge.path(), "--dry-run", "--trace", trace.string()});
    EXPECT_TRUE(bridge.process().waitForStderr("replay finished", 60s)) << bridge.process().text(ChildProcess::Stream::err);
    std::this_thread::sleep_for(pastTheEnd);
    helper.writeStdin("quit\n");
    EXPECT_EQ(helper.waitForExit().code, 0) << helper.text(ChildProcess::Stream::err);
    return {printed(helper), verdicts(trace), helper.text(ChildProcess::Stream::err)};
}

std::string difference(const Outcome& outcome, const std::vector<std::string>& out,
                       const std::vector<std::string>& expected) {
    std::string text;
    if (!outcome.err.empty()) text += "  standard error: " + outcome.err + "\n";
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

// A replay of the shipped recording `name` gives the helper's output and verdicts that its
// recording did. The early limit is 10 ms: on a machine busy enough to hold either process
// back that long a replay can differ from its recording, so it gets three tries; every
// difference is shown.
void expectSameAsRecorded(const std::string& name, std::chrono::milliseconds pastTheEnd) {
    const auto base = recordings / name;
    const auto expectedOut = fileLines(base.string() + ".out");
    const auto expectedVerdicts = fileLines(base.string() + ".verdicts");
    ASSERT_FALSE(expectedVerdicts.empty()) << base;
    const TemporaryDirectory dir("corvane-replay");
    const auto trace = std::filesystem::path(dir.path()) / (name + ".trace");
    std::string differences;
    bool same = false;
    for (int attempt = 1; attempt <= 3 && !same; ++attempt) {
        Outcome outcome = replayDryRun(base.string() + ".rec", trace, pastTheEnd);
        // The helper says nothing on standard error: no pause, no stopped bridge.
        same = outcome.out == expectedOut && outcome.err.empty() &&
               withoutIdleEnd(outcome.verdicts, expectedVerdicts.size()) == expectedVerdicts;
        if (!same) differences += "attempt " + std::to_string(attempt) + ":\n" + difference(outcome, expectedOut, expectedVerdicts);
    }
    EXPECT_TRUE(same) << differences;
}

// The test data: each recording was made by a dry run against the simulator; beside it are
// what that run printed (.out) and its trace's verdicts (.verdicts).
class ShippedRecording : public ::testing::TestWithParam<std::string> {};

TEST_P(ShippedRecording, ReplaysToTheSameOutputAndVerdicts) { expectSameAsRecorded(GetParam(), 0ms); }

INSTANTIATE_TEST_SUITE_P(Recordings, ShippedRecording, ::testing::Values("clean", "stalls", "malformed"));

// After the last recorded line the simulator is an idle bridge: the stream goes on with ready
// records only, so a helper that keeps listening past the heartbeat's 750 ms neither pauses
// nor renews the stream, and quits with the recording's counts.
TEST(ReplayEnd, AHelperListeningPastTheEndQuitsWithTheRecordingsCounts) {
    expectSameAsRecorded("clean", 1500ms);
}

// A recording far beyond any real session: `streams` streams, each asked for, readied and
// carrying one report, 100 µs apart.
void writeManyStreams(const std::filesystem::path& path, int streams) {
    std::ofstream out(path);
    out << record::formatLine << "\n0 @ open /dev/pts/0\n100 > s\n";
    for (std::uint32_t k = 1; k <= static_cast<std::uint32_t>(streams); ++k) {
        const std::uint64_t time = 100ull * k + 100;
        out << time << " > input on " << k << "\n"
            << time + 50 << " < " << InputStreamRecord::ready(k, 1000000 + time, 0).format() << "\n"
            << time + 60 << " < "
            << InputStreamRecord::report(k, 0, 1000010 + time, 2, 49, std::vector<std::uint8_t>(3)).format() << "\n";
    }
}

// A line of /proc/PID/status, such as "SigCgt:" or "VmHWM:", without its name.
std::string processStatus(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name)) return line.substr(name.size());
    return "";
}

bool catchesSigterm(pid_t pid) {
    const std::string mask = processStatus(pid, "SigCgt:");
    return !mask.empty() && (std::stoull(mask, nullptr, 16) & (1ULL << (SIGTERM - 1))) != 0;
}

// Reading a recording takes time in proportion to its length, and a stop request is heard
// while it is read: SIGTERM as soon as the simulator has its handler, whatever it is doing
// with 150 000 streams, ends it cleanly at once. Before, the streams' tokens were looked up
// in a list growing with each, seconds of work during which SIGTERM went unheard.
TEST(ReplayOfAHugeRecording, EndsWithinASecondOfSigtermWhileLoading) {
    TemporaryDirectory dir("corvane-replay");
    const auto recording = std::filesystem::path(dir.path()) / "streams.rec";
    writeManyStreams(recording, 150000);
    ChildProcess bridge(BridgeSimulator::program(), {"--replay", recording.string()});
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (!catchesSigterm(bridge.pid()) && std::chrono::steady_clock::now() < giveUp && !bridge.exited())
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(catchesSigterm(bridge.pid())) << bridge.text(ChildProcess::Stream::err);
    bridge.sendSignal(SIGTERM);
    const auto status = bridge.waitForExit(3s);
    EXPECT_FALSE(status.timedOut);
    EXPECT_EQ(status.code, 0) << bridge.text(ChildProcess::Stream::err);
}

// A line of 100 MB in a recording is read in a bounded buffer: the simulator keeps its first
// 512 bytes, which the helper drops as too long exactly as it would the whole line, and the
// replay goes on with the next line. Before, the whole line was held several times over.
TEST(ReplayOfAHugeLine, SendsItsStartAndStaysSmall) {
    TemporaryDirectory dir("corvane-replay");
    const auto recording = std::filesystem::path(dir.path()) / "long-line.rec";
    const auto trace = std::filesystem::path(dir.path()) / "helper.trace";
    constexpr long lineBytes = 100'000'000;
    {
        std::ofstream out(recording);
        out << record::formatLine << "\n0 @ open /dev/pts/0\n100 > s\n"
            << "200 < EVT capabilities combined=1 version=2.1 devices=trackpad,mouse,keyboard\n"
            << "300 < EVT firmware note=";
        const std::string block(1'000'000, 'x');
        for (long written = 0; written < lineBytes; written += static_cast<long>(block.size())) out << block;
        out << "\n400 < EVT link device=trackpad connected=1 name=Magic-Trackpad battery=87\n";
    }
    BridgeSimulator bridge({"--replay", recording.string()});
    ChildProcess helper(helperProgram, {"--port", bridge.path(), "--dry-run", "--trace", trace.string()});
    EXPECT_TRUE(helper.waitForStdout("EVT link device=trackpad")) << helper.text(ChildProcess::Stream::err);
    ASSERT_TRUE(bridge.process().waitForStderr("replay finished")) << bridge.process().text(ChildProcess::Stream::err);
    const long peakKilobytes = std::stol(processStatus(bridge.process().pid(), "VmHWM:"));
    EXPECT_LT(peakKilobytes * 1024, lineBytes / 2);
    // The idle bridge then starts the stream the helper asks for.
    EXPECT_TRUE(helper.waitForStdout("Combined input ready")) << helper.text(ChildProcess::Stream::err);
    helper.writeStdin("quit\n");
    EXPECT_EQ(helper.waitForExit().code, 0) << helper.text(ChildProcess::Stream::err);
    std::ifstream in(trace);
    const std::string traced((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(traced.find("< (a line longer than 511 bytes) => discarded"), std::string::npos) << traced;
}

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
    const TemporaryDirectory files("corvane-demo");
    const std::filesystem::path dir = files.path();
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
                           difference({replayed.out, replayed.verdicts, ""}, original.out, original.verdicts);
    }
    EXPECT_TRUE(same) << differences;
    // Frames the driver took, where they left the pointer, and what is held at the end.
    for (const char* device : {"trackpad", "mouse"}) {
        EXPECT_EQ(replayed.driver[device]["frames"], original.driver[device]["frames"]) << device;
        EXPECT_EQ(replayed.driver[device]["held"], false) << device;
    }
    EXPECT_EQ(replayed.driver["pointer"], original.driver["pointer"]);
    EXPECT_GT(original.driver["trackpad"]["frames"].get<int>() + original.driver["mouse"]["frames"].get<int>(), 100);
}

} // namespace
