// A dry run end to end: the real helper checks a scripted bridge's stream and sends nothing.
#include "support/ChildProcess.h"
#include "support/ScriptedBridge.h"

#include <gtest/gtest.h>
#include <thread>

using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// Starts the real helper with --dry-run on a scripted bridge's port and checks both sides of the
// talk: the lines the bridge received and the lines the helper printed. The bridge must exist
// first, because its path is the helper's argument. Tests that need a running stream wait for the
// ready line before asking for its token or disturbing it. Runs end by quit, by a signal, or by
// the helper giving up with code 1.
const std::string helperProgram = CORVANE_BINARY_DIR "/CorvaneInput";
const std::string liftedFinger = "2 49 000000000000000000000001";

// Searching backwards from index 0 can match only at the start, so the rest of the line is not
// scanned. A line shorter than the prefix gives false.
bool startsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

// Quits the run and gives every line the bridge received, its clean-up's last one included.
std::vector<std::string> quitAndCollect(ChildProcess& helper, ScriptedBridge& bridge) {
    helper.writeStdin("quit\n");
    EXPECT_EQ(helper.waitForExit(5s).code, 0);
    // The helper's last line may reach the bridge's record after the process has exited. Returning
    // sooner could hand back an incomplete list, and a check that some line was never sent would
    // then prove nothing.
    EXPECT_TRUE(bridge.waitFor([](const std::string& l) { return startsWith(l, "input off "); }, 2s));
    return bridge.received();
}

TEST(DryRun, ChecksTheStreamAndCountsEveryReport) {
    ScriptedBridge::Options options;
    options.reports = {liftedFinger};
    // One report repeated gives a steady flow, so the count has something to grow on until the
    // summary.
    options.repeatReports = true;
    ScriptedBridge bridge(options);
    ChildProcess helper(helperProgram, {"--port", bridge.path(), "--dry-run"});

    ASSERT_TRUE(helper.waitForStdout("Combined input ready. A device starts once it reports nothing held."));
    // The token is part of the text, so requests made under another token would not be counted.
    const std::string inputOn = "input on " + std::to_string(bridge.streaming());
    auto summary = helper.waitForStdout("Reports: ", 7s);
    ASSERT_TRUE(summary);
    // The request is repeated about every 250 ms for the whole run.
    auto sent = bridge.received();
    auto requests = std::count(sent.begin(), sent.end(), inputOn);
    // At four requests a second, 15 to 22 of them correspond to roughly 4 to 5.5 seconds of
    // streaming.
    EXPECT_GE(requests, 15);
    EXPECT_LE(requests, 22);

    // Quiet the bridge long enough for the last report to be read, well short of the
    // stream's 750 ms heartbeat.
    bridge.silence();
    std::this_thread::sleep_for(150ms);
    helper.writeStdin("quit\n");
    EXPECT_EQ(helper.waitForExit(5s).code, 0);
    // Read only after silence and exit, when the number no longer moves, so the final count can be
    // compared exactly.
    const auto reports = bridge.reportsSent();
    // Every report the bridge sent before the summary was counted; none went to a driver.
    const std::string prefix = "Reports: ";
    // The prefix is 9 characters long, and stol stops at the first non-digit: "Reports: 63;
    // sent..." gives 63.
    const long counted = std::stol(summary->substr(prefix.size()));
    EXPECT_GE(counted, 40);
    // Only an upper bound, since the bridge went on sending after the summary was printed.
    EXPECT_LE(counted, static_cast<long>(reports));
    // Rebuilding the line from the parsed number checks the remaining text, including zero sent
    // and zero resets.
    EXPECT_EQ(*summary, "Reports: " + std::to_string(counted) + "; sent to the driver: 0; stream resets: 0.");
    EXPECT_TRUE(helper.waitForStdout("Final reports: " + std::to_string(reports) +
                                         "; sent to the driver: 0; stream resets: 0.",
                                     0ms));
}

TEST(DryRun, TheConsoleIgnoresModemLinesAndReceivesWhileHeld) {
    ScriptedBridge bridge;
    ChildProcess helper(helperProgram, {"--port", bridge.path(), "--dry-run"});
    ASSERT_TRUE(helper.waitForStdout("Combined input ready. A device starts once it reports nothing held."));
    // Comparing the masked value with both flags demands both; a plain non-zero test would accept
    // either. They are read while the helper still has the port open.
    EXPECT_EQ(bridge.attributes().c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    quitAndCollect(helper, bridge);
}

TEST(DryRun, AMalformedRecordRestartsTheStreamUnderANewToken) {
    ScriptedBridge bridge;
    ChildProcess helper(helperProgram, {"--port", bridge.path(), "--dry-run"});
    ASSERT_TRUE(helper.waitForStdout("Combined input ready."));
    const std::uint32_t old = bridge.streaming();
    // Carries the current token and the usual "2 49" fields, so the payload that is not hex is
    // what makes the record invalid.
    bridge.say("EVT input 1 " + std::to_string(old) + " 1 2 2 49 nothex");

    ASSERT_TRUE(helper.waitForStdout("Invalid input record discarded."));
    // The old stream must be switched off by its own token, and the next request must carry a
    // different one.
    ASSERT_TRUE(bridge.waitFor("input off " + std::to_string(old)));
    auto renewed = bridge.waitFor([](const std::string& l) { return startsWith(l, "input on "); });
    ASSERT_TRUE(renewed);
    EXPECT_NE(*renewed, "input on " + std::to_string(old));
    // The new stream is announced again.
    EXPECT_TRUE(helper.waitForStdout("Combined input ready."));
    // A termination signal must end the run with code 0, just as quit does.
    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(5s).code, 0);
}

// The capabilities answer alone decides this: nothing is typed, and the helper leaves with code 1
// and a single error line.
TEST(DryRun, SingleDeviceFirmwareEndsTheRun) {
    ScriptedBridge::Options options;
    options.capabilities = "EVT capabilities version=1 combined=0";
    ScriptedBridge bridge(options);
    ChildProcess helper(helperProgram, {"--port", bridge.path(), "--dry-run"});
    EXPECT_EQ(helper.waitForExit(5s).code, 1);
    EXPECT_EQ(helper.lines(ChildProcess::Stream::err),
              std::vector<std::string>{"CorvaneInput: This Pico is running single-device firmware; install the "
                                       "combined-input image first."});
}

// No quit is sent, so the exit code 1 comes from the helper's own decision to end the run.
TEST(DryRun, ABridgeThatStopsAnsweringEndsTheRunAfterFiveSeconds) {
    ScriptedBridge bridge;
    ChildProcess helper(helperProgram, {"--port", bridge.path(), "--dry-run"});
    ASSERT_TRUE(helper.waitForStdout("Combined input ready."));
    bridge.silence();
    // The stream expires first, then the bridge's silence ends the run.
    EXPECT_TRUE(helper.waitForStdout("Input paused: the Pico's heartbeat expired.", 2s));
    EXPECT_FALSE(helper.waitForStderr("The bridge stopped answering.", 4000ms));
    EXPECT_TRUE(helper.waitForStderr("CorvaneInput: The bridge stopped answering.", 3s));
    EXPECT_EQ(helper.waitForExit(2s).code, 1);
}

TEST(DryRun, ARequestedPairingIsAskedForOnceAndCancelledAtTheEnd) {
    ScriptedBridge bridge;
    ChildProcess helper(helperProgram, {"--port", bridge.path(), "--dry-run", "--pair", "trackpad"});
    ASSERT_TRUE(bridge.waitFor("pair trackpad"));
    // Longer than the 250 ms at which the stream request repeats, so a pairing request wrongly
    // repeated along with it would show in the count.
    std::this_thread::sleep_for(300ms);
    helper.writeStdin("quit\n");
    EXPECT_EQ(helper.waitForExit(5s).code, 0);
    // No pair.closed event has arrived, so the pairing still counts as open and must be cancelled
    // on the way out.
    ASSERT_TRUE(bridge.waitFor("cancel trackpad", 2s));
    ASSERT_TRUE(bridge.waitFor([](const std::string& l) { return startsWith(l, "input off "); }, 2s));
    auto sent = bridge.received();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "pair trackpad"), 1);
}

TEST(DryRun, AClosedPairingIsNotCancelled) {
    ScriptedBridge bridge;
    ChildProcess helper(helperProgram, {"--port", bridge.path(), "--dry-run", "--pair", "trackpad"});
    ASSERT_TRUE(bridge.waitFor("pair trackpad"));
    bridge.say("EVT pair.closed device=trackpad result=ok");
    // The echoed event shows that the helper has read the closing. Without this wait, quit could
    // overtake it and a cancel would be legitimate.
    ASSERT_TRUE(helper.waitForStdout("EVT pair.closed device=trackpad result=ok"));
    auto sent = quitAndCollect(helper, bridge);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "cancel trackpad"), 0);
}

// A second pairing makes the bridge close the first, naming it; the second stays open and is
// cancelled at the end.
TEST(DryRun, AReplacedPairingLeavesTheNewOneOpen) {
    ScriptedBridge bridge;
    ChildProcess helper(helperProgram, {"--port", bridge.path(), "--dry-run"});
    ASSERT_TRUE(helper.waitForStdout("Commands: "));
    helper.writeStdin("pair mouse\n");
    // Each request is seen by the bridge before the next step, which fixes the order: mouse first,
    // then trackpad as its replacement.
    ASSERT_TRUE(bridge.waitFor("pair mouse"));
    helper.writeStdin("pair trackpad\n");
    ASSERT_TRUE(bridge.waitFor("pair trackpad"));
    bridge.say("EVT pair.closed device=mouse result=replaced");
    ASSERT_TRUE(helper.waitForStdout("EVT pair.closed device=mouse result=replaced"));
    auto sent = quitAndCollect(helper, bridge);
    // The closing names the mouse, so it must not clear the trackpad's pairing. A helper that
    // ignored the device name would send no cancel here.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "cancel trackpad"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "cancel mouse"), 0);
}

} // namespace
