// The foreground loop as a user meets it: the real helper on a pseudo-terminal bridge.
#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInputCLI/runtime/Runtime.h"
#include "support/CapturedOutput.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/ConsoleHolder.h"
#include "support/PortRun.h"
#include "support/PtyBridge.h"
#include "support/ScriptedBridge.h"

#include <csignal>
#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <sys/file.h>
#include <unistd.h>

using corvane::testing::ChildProcess;
using corvane::testing::helperProgram;
using corvane::testing::PtyBridge;
using corvane::testing::ScriptedBridge;
using namespace std::chrono_literals;

namespace {


bool startsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

// A token as the helper writes it: decimal, 1 to 4294967295.
bool isToken(const std::string& text) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long long value = std::stoull(text);
    return value >= 1 && value <= 4294967295ULL;
}

void expectStartLines(ChildProcess& child) {
    EXPECT_TRUE(child.waitForStdout("Dry run: the bridge's reports are checked and nothing is sent to the driver."));
    EXPECT_TRUE(child.waitForStdout(
        "Commands: s, pair keyboard|trackpad|mouse, cancel keyboard|trackpad|mouse, 1\u20138, y/n, quit."));
}

void expectCleanStop(ChildProcess& child) {
    auto status = child.waitForExit(5s);
    EXPECT_EQ(status.code, 0) << child.text(ChildProcess::Stream::err);
    EXPECT_TRUE(child.waitForStdout("Helper stopped; nothing is held.", 0ms));
    EXPECT_TRUE(child.waitForStdout("Final reports: 0; sent to the driver: 0; stream resets: 0.", 0ms));
    EXPECT_TRUE(child.lines(ChildProcess::Stream::err).empty()) << child.text(ChildProcess::Stream::err);
}

TEST(ForegroundLoop, ASilentBridgeEndsTheRunAfterFiveSecondsAndIsToldToStop) {
    PtyBridge bridge;
    ChildProcess child(helperProgram, {"--port", bridge.path(), "--dry-run"});
    ASSERT_TRUE(bridge.waitForLine("s"));
    expectStartLines(child);

    auto status = child.waitForExit(10s);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(child.lines(ChildProcess::Stream::err), std::vector<std::string>{
              "CorvaneInput: No combined-input capability received from the Pico."});
    auto off = bridge.waitForLine([](const std::string& l) { return startsWith(l, "input off "); }, 2s);
    ASSERT_TRUE(off);
    EXPECT_TRUE(isToken(off->substr(10))) << *off;
    EXPECT_EQ(bridge.history().front(), "s");
    for (const auto& line : bridge.history()) EXPECT_FALSE(startsWith(line, "input on")) << line;
    EXPECT_TRUE(child.waitForStdout("Helper stopped; nothing is held.", 0ms));
}

TEST(ForegroundLoop, QuitEndsTheRunCleanly) {
    PtyBridge bridge;
    ChildProcess child(helperProgram, {"--port", bridge.path(), "--dry-run"});
    expectStartLines(child);
    child.writeStdin("s\r\n9\nquit\n");
    EXPECT_TRUE(child.waitForStdout("Unknown command. Use s, pair/cancel DEVICE, 1\u20138, y/n, or quit."));
    expectCleanStop(child);
    // "s" CR LF is one command; "9" is unknown and sends nothing.
    bridge.collectFor(200ms);
    std::vector<std::string> all = bridge.history();
    EXPECT_EQ(std::count(all.begin(), all.end(), "s"), 2);  // the run's own "s" and the typed one
    EXPECT_EQ(std::count(all.begin(), all.end(), "9"), 0);
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsTheRunCleanlyWithStatusZero) {
    PtyBridge bridge;
    ChildProcess child(helperProgram, {"--port", bridge.path(), "--dry-run"});
    expectStartLines(child);
    child.sendSignal(GetParam());
    expectCleanStop(child);
    EXPECT_TRUE(bridge.waitForLine([](const std::string& l) { return startsWith(l, "input off "); }, 2s));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

TEST(ForegroundLoop, ClosingStandardInputLeavesTheRunGoing) {
    PtyBridge bridge;
    ChildProcess child(helperProgram, {"--port", bridge.path(), "--dry-run", "--pair", "mouse"});
    expectStartLines(child);
    child.closeStdin();
    EXPECT_FALSE(child.waitForStdout("Helper stopped", 500ms));
    child.sendSignal(SIGTERM);
    expectCleanStop(child);
}

TEST(ForegroundLoop, ATypedPairingIsCancelledBeforeInputStops) {
    PtyBridge bridge;
    ChildProcess child(helperProgram, {"--port", bridge.path(), "--dry-run"});
    expectStartLines(child);
    child.writeStdin("pair mouse\n");
    ASSERT_TRUE(bridge.waitForLine("pair mouse"));
    child.writeStdin("quit\n");
    expectCleanStop(child);
    ASSERT_TRUE(bridge.waitForLine("cancel mouse", 2s));
    EXPECT_TRUE(bridge.waitForLine([](const std::string& l) { return startsWith(l, "input off "); }, 2s));
}

TEST(ForegroundLoop, AConsoleHeldByAnotherProcessIsRefusedAsBusy) {
    PtyBridge bridge;
    int holder = open(bridge.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    ChildProcess child(helperProgram, {"--port", bridge.path(), "--dry-run"});
    auto status = child.waitForExit(5s);
    close(holder);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(child.lines(ChildProcess::Stream::err), std::vector<std::string>{
              "CorvaneInput: Console is already in use; quit its setup app or other helper."});
}

TEST(ForegroundLoop, AMissingConsoleIsNamedWithTheSystemsText) {
    ChildProcess child(helperProgram, {"--port", "/dev/does-not-exist", "--dry-run"});
    auto status = child.waitForExit(5s);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(child.lines(ChildProcess::Stream::err),
              std::vector<std::string>{"CorvaneInput: Cannot open console: No such file or directory"});
}

// The loop's clock leaps ahead in one turn, as it does for a helper that was stopped (SIGSTOP,
// a paused virtual machine) that long while the bridge went on: the run goes on, the stream
// is renewed once and becomes ready again. In-process, so a long pause costs no waiting.
class ClockLeap : public ::testing::TestWithParam<std::chrono::seconds> {};

TEST_P(ClockLeap, RenewsTheStreamOnceAndDoesNotBlameTheBridge) {
    const std::uint64_t leap = std::chrono::duration_cast<std::chrono::microseconds>(GetParam()).count();
    ScriptedBridge bridge;
    std::atomic<std::uint64_t> ahead{0};
    corvane::testing::PortRun run(
        bridge.path(),
        {.dryRun = true, .clock = [&] { return corvane::platform::uptimeMicroseconds() + ahead.load(); }});
    corvane::Runtime& runtime = *run;

    // The bridge's side: once its stream is ready, the clock leaps; the bridge hangs up after
    // the renewed stream has been asked for a while, which ends the run.
    std::uint32_t first = 0;
    std::optional<std::string> off, renewed;
    std::thread bridgeSide([&] {
        if (!bridge.waitFor([](const std::string& l) { return startsWith(l, "input on "); })) return;
        first = bridge.streaming();
        std::this_thread::sleep_for(300ms);
        ahead = leap;
        const std::string firstOn = "input on " + std::to_string(first);
        off = bridge.waitFor([](const std::string& l) { return startsWith(l, "input off "); }, 2s);
        renewed = bridge.waitFor([&](const std::string& l) { return startsWith(l, "input on ") && l != firstOn; }, 2s);
        std::this_thread::sleep_for(1s);
        bridge.hangUp();
    });
    // What the run prints is captured only while it runs, so that a failure below is shown.
    std::string ended, printed;
    std::vector<std::string> lines;
    {
        corvane::testing::CapturedOutput output;
        try {
            runtime.run();
        } catch (const std::exception& error) {
            ended = error.what();
        }
        bridgeSide.join();
        printed = output.out();
        lines = output.outLines();
    }

    // The hang-up ends the run: told as a disconnected console, or as a closed one when the
    // helper's read comes before poll sees the hang-up. Either way the bridge is not blamed.
    EXPECT_TRUE(ended == "Pico console disconnected." || ended == "Pico console closed.") << ended << "\n" << printed;
    ASSERT_NE(first, 0u);
    EXPECT_EQ(off, "input off " + std::to_string(first)) << printed;
    ASSERT_TRUE(renewed) << printed;
    EXPECT_EQ(runtime.forwarder().interruptions(), 1) << printed;
    EXPECT_EQ(*renewed, "input on " + std::to_string(runtime.forwarder().token()));
    // Ready before the leap and again on the renewed stream.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Combined input ready. A device starts once it reports nothing held."), 2)
        << printed;
    // No other stream was started after the renewal.
    std::vector<std::string> all = bridge.received();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& l) { return startsWith(l, "input off "); }),
              1);
}

INSTANTIATE_TEST_SUITE_P(Pauses, ClockLeap, ::testing::Values(std::chrono::seconds(10), std::chrono::seconds(30)),
                         [](const auto& info) { return std::to_string(info.param.count()) + "s"; });

} // namespace

namespace {

// The console problems a user meets at the start, each in its own words.
TEST(ForegroundStart, APathThatIsNoConsoleIsNamedAsSuch) {
    const corvane::testing::TemporaryDirectory directory("corvane-not-a-console");
    for (const std::string& path : corvane::testing::pathsThatAreNoConsole(directory)) {
        ChildProcess child(helperProgram, {"--port", path, "--dry-run"});
        EXPECT_EQ(child.waitForExit(10s).code, 1) << path;
        EXPECT_EQ(child.lines(ChildProcess::Stream::err),
                  std::vector<std::string>{"CorvaneInput: " + path +
                                           " is not a serial console; give --port the bridge's console."});
    }
}

TEST(ForegroundStart, AnotherOwnerIsNamedOnALineOfItsOwn) {
    PtyBridge bridge;
    corvane::testing::ConsoleHolder holder(bridge.path());
    std::vector<std::string> err;
    // The holder's name is its own once it has started `sleep`.
    for (int attempt = 0; attempt < 20 && (err.size() < 2 || err[1] != "CorvaneInput: " + holder.ownerLine());
         ++attempt) {
        ChildProcess child(helperProgram, {"--port", bridge.path(), "--dry-run"});
        EXPECT_EQ(child.waitForExit(10s).code, 1);
        err = child.lines(ChildProcess::Stream::err);
    }
    EXPECT_EQ(err, (std::vector<std::string>{
                       "CorvaneInput: Console has another owner; quit its setup app or other helper.",
                       "CorvaneInput: " + holder.ownerLine()}));
}

} // namespace
