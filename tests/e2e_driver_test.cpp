// The helper against the virtual driver: forwarding in the foreground, the driver's refusals
// as the user reads them, and the inspection commands.
#include "support/ChildProcess.h"
#include "support/ScriptedBridge.h"
#include "support/VirtualDriver.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

using namespace corvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Runs the real helper binary as a child process and judges it by exit code, by exact output lines
// and by counters held in a virtual driver. The driver object is built before the helper starts
// and outlives it, so its state can still be read after the helper has exited. Forwarding and
// refusal tests also build a scripted bridge, whose path must exist before it is passed as --port;
// the inspection tests need no bridge. Runs that reach the ready line are ended by writing quit to
// the helper's stdin, while refusals and inspections end by themselves.
const std::string helperProgram = CORVANE_BINARY_DIR "/CorvaneInput";

// Trackpad: a finger resting, and the same finger lifted. Mouse: still, and clicking.
const std::string trackpadHeld = "2 49 000000000080140a1e280100";
const std::string trackpadLifted = "2 49 000000000000000000000001";
const std::string mouseStill = "3 18 00000000000000";
const std::string mouseClick = "3 18 01000000000000";

// Compared as a whole line, so any change of wording in the helper must be made here too. One test
// requires it to be absent, another to appear exactly once.
const std::string noVirtualMouse = "The driver has no virtual mouse: mouse reports are checked and not forwarded.";

// A reply that is not JSON makes parse throw, which fails the test. A missing counter reads as
// null, which equals neither 0 nor false, so it cannot pass as a zero.
json driverState(VirtualDriver& driver) { return json::parse(driver.request(R"({"op":"sim.state"})")); }

std::vector<std::string> stderrOf(ChildProcess& child) { return child.lines(ChildProcess::Stream::err); }

// Of the six reports four are forwarded: the trackpad starts at its lifted report, giving lifted
// and held, and the mouse starts at once, giving still and click. The last report of each device
// leaves something held, so that quitting has a touch and a button to release.
TEST(DriverForwarding, ArmedReportsReachTheDriverAndQuitLeavesNothingHeld) {
    VirtualDriver driver({"--multitouch-delay", "50"});
    ScriptedBridge::Options options;
    options.reports = {trackpadHeld, trackpadHeld, trackpadLifted, trackpadHeld, mouseStill, mouseClick};
    ScriptedBridge bridge(options);
    ChildProcess helper(helperProgram, {"--port", bridge.path()});

    ASSERT_TRUE(helper.waitForStdout("Helper started; reports go to the Corvane driver, and macOS does the rest."))
        << helper.text(ChildProcess::Stream::err);
    // Before any report, each device got exactly its neutral command.
    json start = driverState(driver);
    // The neutral command raises accepted but not frames, which is why the two counters differ
    // here.
    EXPECT_EQ(start["trackpad"]["accepted"], 1);
    EXPECT_EQ(start["trackpad"]["frames"], 0);
    EXPECT_EQ(start["mouse"]["accepted"], 1);

    ASSERT_TRUE(helper.waitForStdout("Combined input ready. A device starts once it reports nothing held."));
    // The deadline keeps a stalled bridge from hanging the test; the frame counts below then fail
    // instead.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (bridge.reportsSent() < options.reports.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // The bridge's count only says that a report was sent. The pause gives the helper time to read
    // and forward the last one before the driver is asked.
    std::this_thread::sleep_for(100ms);

    json during = driverState(driver);
    // The two held reports before the first lifted one are not forwarded.
    EXPECT_EQ(during["trackpad"]["frames"], 2);
    EXPECT_EQ(during["trackpad"]["held"], true);
    EXPECT_EQ(during["mouse"]["frames"], 2);
    EXPECT_EQ(during["mouse"]["held"], true);

    helper.writeStdin("quit\n");
    // Exit comes before the output checks: a finished process prints nothing more, so the later
    // waits can use 0ms.
    auto status = helper.waitForExit(5s);
    EXPECT_EQ(status.code, 0);
    const auto out = helper.lines(ChildProcess::Stream::out);
    EXPECT_EQ(std::count(out.begin(), out.end(), noVirtualMouse), 0);
    EXPECT_TRUE(helper.waitForStdout("Helper stopped; nothing is held.", 0ms));
    EXPECT_TRUE(helper.waitForStdout("Final reports: 6; sent to the driver: 4; stream resets: 0.", 0ms));
    json after = driverState(driver);
    // Both were true before quit, so false here shows that the shutdown released them.
    EXPECT_EQ(after["trackpad"]["held"], false);
    EXPECT_EQ(after["mouse"]["held"], false);
    EXPECT_EQ(after["trackpad"]["refused"], 0);
}

struct RefusalCase {
    std::vector<std::string> driverArguments;
    // Without the program name, which the test puts in front.
    std::string message;
};

class DriverRefusal : public ::testing::TestWithParam<RefusalCase> {};

// The run must end by itself with code 1 and exactly one line on stderr; an extra warning would
// fail the comparison.
TEST_P(DriverRefusal, EndsTheRunWithTheDriversWords) {
    VirtualDriver driver(GetParam().driverArguments);
    ScriptedBridge bridge;
    ChildProcess helper(helperProgram, {"--port", bridge.path()});
    // Leaves room for the case in which the helper first waits 3 seconds for the multitouch
    // driver.
    auto status = helper.waitForExit(10s);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(stderrOf(helper), std::vector<std::string>{"CorvaneInput: " + GetParam().message});
    EXPECT_TRUE(bridge.received().empty());  // the console is never opened
}

// Each case pairs the virtual driver's arguments with the one message they must lead to. The texts
// are adjacent literals joined into a single line, so the space at a break belongs to the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverRefusal,
    ::testing::Values(
        RefusalCase{{"--no-driver"},
                    "The Corvane driver is not installed, not active, or older than this helper (no "
                    "CorvaneVirtualTrackpad)"},
        RefusalCase{{"--no-multitouch", "trackpad"},
                    "macOS did not attach its multitouch driver (AppleMultitouchDevice) to CorvaneVirtualTrackpad "
                    "within 3 seconds"},
        RefusalCase{{"--fault-open", "kIOReturnNotPermitted"},
                    "macOS refused the helper's connection to the driver: this copy of Corvane is not signed to use "
                    "it"},
        RefusalCase{{"--trackpad-ids", "1452:803"},
                    "CorvaneVirtualTrackpad does not have the wired device's vendor and product IDs"}));

// A missing mouse is no refusal: the run still becomes ready and quits with code 0, unlike the
// trackpad failures above.
TEST(DriverForwarding, RunsWithoutTheMouseWhenItsEndpointFails) {
    VirtualDriver driver({"--no-mouse", "--multitouch-delay", "50"});
    ScriptedBridge bridge;
    ChildProcess helper(helperProgram, {"--port", bridge.path()});
    ASSERT_TRUE(helper.waitForStdout("Combined input ready."));
    helper.writeStdin("quit\n");
    EXPECT_EQ(helper.waitForExit(5s).code, 0);
    EXPECT_TRUE(helper.waitForStdout("Helper stopped; nothing is held.", 0ms));
    // Said once, right after the start lines, so that the uncounted mouse reports are no mystery.
    const auto out = helper.lines(ChildProcess::Stream::out);
    // Stops the test when there are fewer than three lines, since out[2] would then read past the
    // end.
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[2], noVirtualMouse);
    EXPECT_EQ(std::count(out.begin(), out.end(), noVirtualMouse), 1);
}

TEST(Inspection, DriverStatusPrintsTheCountersAsOneJsonLine) {
    // Differs from the build 1 that a driver without arguments reports, so the 7 in the output
    // must have come from the driver.
    VirtualDriver driver({"--build", "7"});
    ChildProcess helper(helperProgram, {"--driver-status"});
    EXPECT_EQ(helper.waitForExit(5s).code, 0);
    // The comparison is textual: key order and spacing count as well as values. Keys stand in
    // alphabetical order at both levels.
    EXPECT_EQ(helper.lines(ChildProcess::Stream::out),
              std::vector<std::string>{
                  R"({"build":7,"mouse":{"accepted":0,"lastReleaseMS":0,"present":true,"refused":0,"undelivered":0,)"
                  R"("watchdogReleases":0},"trackpad":{"accepted":0,"lastReleaseMS":0,"present":true,"refused":0,)"
                  R"("undelivered":0,"watchdogReleases":0}})"});
}

TEST(Inspection, NeutralPassesAgainstACorrectDriver) {
    VirtualDriver driver;
    ChildProcess helper(helperProgram, {"--inspect", "neutral"});
    EXPECT_EQ(helper.waitForExit(5s).code, 0);
    // The parentheses around the vector are needed because the preprocessor does not group by
    // braces and would take the comma between the two lines as a new macro argument.
    EXPECT_EQ(helper.lines(ChildProcess::Stream::out),
              (std::vector<std::string>{"Driver build 1. Trackpad: 1 frames, 0 refused, 0 watchdog releases. Mouse: 0 "
                                        "frames, 0 refused, 0 watchdog releases.",
                                        "PASSED: the driver took the frame."}));
}

struct WatchdogCase {
    std::vector<std::string> driverArguments;
    std::vector<std::string> inspectArguments;
    // Expected exit code of the helper: 0 for a pass, 1 for a failure.
    int status;
    std::string problem;  // empty: passes
};

class Watchdog : public ::testing::TestWithParam<WatchdogCase> {};

// One body serves both outcomes. A pass needs its line on stdout and an empty stderr; a failure
// needs exactly one stderr line, made of the FAILED prefix and the case's problem.
TEST_P(Watchdog, IsJudgedByTheDriversOwnCounters) {
    const WatchdogCase& c = GetParam();
    VirtualDriver driver(c.driverArguments);
    ChildProcess helper(helperProgram, c.inspectArguments);
    EXPECT_EQ(helper.waitForExit(10s).code, c.status);
    if (c.problem.empty()) {
        EXPECT_TRUE(helper.waitForStdout("PASSED: the driver released the abandoned touch by itself.", 0ms));
        EXPECT_TRUE(stderrOf(helper).empty());
    } else {
        EXPECT_EQ(stderrOf(helper), std::vector<std::string>{"CorvaneInput: FAILED. " + c.problem});
    }
}

// The failing cases cover no release, a device that is absent, and two releases where exactly one
// is demanded. The second case repeats the passing check for the mouse.
INSTANTIATE_TEST_SUITE_P(
    Cases, Watchdog,
    ::testing::Values(WatchdogCase{{}, {"--inspect", "watchdog"}, 0, ""},
                      WatchdogCase{{}, {"--inspect", "watchdog", "--mouse"}, 0, ""},
                      WatchdogCase{{"--watchdog", "off"},
                                   {"--inspect", "watchdog"},
                                   1,
                                   "The watchdog did not release the touch: it is still down."},
                      WatchdogCase{{"--no-mouse"},
                                   {"--inspect", "watchdog", "--mouse"},
                                   1,
                                   "The installed driver does not have this device."},
                      WatchdogCase{{"--watchdog", "twice"},
                                   {"--inspect", "watchdog"},
                                   1,
                                   "The watchdog released 2 times, not once."}));

} // namespace
