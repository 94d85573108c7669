// Faults of the driver end to end: an open, a command or a reset that fails, a driver that
// restarts or whose process dies under the helper, and one frozen while the helper waits on it.
#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/ProcFilesystem.h"
#include "support/Rig.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using State = HelperStatus::State;

namespace {

// ---------------------------------------------------------------------------------------------
// The driver fails an open, a command or a reset, or restarts under the helper.

enum class When { atStart, streaming, cleanUp };

// What happens to the driver: a fault it plays, an unload and load in the same process, or its
// process dying and starting again, knowing no bridge.
struct Injected {
    enum class Kind { fault, restart, crash } kind;
    DriverFault fault{};
};
Injected failing(const DriverFault& fault) { return {Injected::Kind::fault, fault}; }
const Injected restarts{Injected::Kind::restart};
const Injected crashes{Injected::Kind::crash};

void inject(Rig& rig, const Injected& injected) {
    switch (injected.kind) {
    case Injected::Kind::fault: rig.driver.fault(injected.fault); break;
    case Injected::Kind::restart: rig.driver.restart(); break;
    case Injected::Kind::crash: rig.driver.crash(slowWatchdog); break;
    }
}

const std::string generalError = "IOReturn 0xe00002bc (-536870212): ";
const std::string refusedOpen =
    "macOS refused the helper's connection to the driver: this copy of Corvane is not signed to use it";
const std::string busyOpen = "IOServiceOpen(CorvaneInputControl) failed: IOReturn 0xe00002d5 (-536870187): ";
const std::string trackpadNeutralFails = "Driver command 0xfe for the trackpad failed: " + generalError;
const std::string trackpadFrameFails = "Driver command 0xfc for the trackpad failed: " + generalError;
const std::string mouseFrameFails = "Driver command 0xfc for the mouse failed: " + generalError;
const std::string mouseNeutralFails = "Driver command 0xfe for the mouse failed: " + generalError;
const std::string aFrameFails = "Driver command 0xfc for the ";
const std::string cleanupFailed = "Driver cleanup failed: ";

// Only the driver's own watchdog can let go of what a failed reset left held; it waits long
// enough there that nothing is released before the clean-up.
std::vector<std::string> driverArguments(When when) {
    return when == When::cleanUp ? std::vector<std::string>{"--multitouch-delay", "50", "--watchdog-ms", "3000"}
                                 : slowWatchdog;
}

// Reports keep coming while streaming, so a failure or restart shows at once; before a clean-up
// they stop, so that nothing but the clean-up meets the fault.
ScriptedBridge::Options driverScript(When when) {
    if (when == When::cleanUp) return {.reports = {trackpadLifted, mouseStill, trackpadHeld, mouseClick}};
    return holdingScript();
}

// Brings the run to `when`, forwarding where it gets that far, and injects the fault there.
// The descriptors the helper had before the fault; none when it came at the start.
std::vector<std::string> startAndInject(Rig& rig, ScriptedBridge& bridge, When when, const Injected& injected,
                                        Mode mode) {
    rig.plugIn(bridge.path());
    if (when == When::atStart) inject(rig, injected);
    ChildProcess& helper = mode == Mode::service ? rig.service() : rig.foreground(bridge.path());
    if (when == When::atStart) return {};
    if (mode == Mode::service) {
        EXPECT_TRUE(waitForStatus(runningOn(bridge.path()))) << rig.story();
    }
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    EXPECT_TRUE(holding) << state.dump() << rig.story();
    if (when == When::cleanUp) {
        // Every report has been forwarded; the devices hear nothing more until the end.
        EXPECT_TRUE(eventually([&] { return bridge.reportsSent() == 4; }));
    }
    auto baseline = descriptors(helper.pid());
    inject(rig, injected);
    return baseline;
}

struct ForegroundDriverCase {
    const char* name;
    When when;
    Injected injected;
    Ending ending;
    std::string leftHeld = "";  // the device a failed clean-up leaves to the driver's watchdog
};

class DriverFaultsInTheForeground : public ::testing::TestWithParam<ForegroundDriverCase> {};

TEST_P(DriverFaultsInTheForeground, EndTheRunAndLeaveNothingBehind) {
    const ForegroundDriverCase& c = GetParam();
    Rig rig(driverArguments(c.when));
    ScriptedBridge bridge(driverScript(c.when));
    startAndInject(rig, bridge, c.when, c.injected, Mode::foreground);
    if (HasFailure()) return;
    if (c.when == When::cleanUp) rig.helper->writeStdin("quit\n");

    rig.expectEnded(c.ending);
    if (c.leftHeld.empty()) {
        expectDriverLetGo(rig.driver);
    } else {
        expectReleasedByWatchdog(rig.driver, c.leftHeld);
        expectDriverLetGo(rig.driver, true);
    }
}

// A restarted driver has forgotten the helper's connections, so the clean-up's releases fail
// as well; it has forgotten what was held, too.
INSTANTIATE_TEST_SUITE_P(
    Faults, DriverFaultsInTheForeground,
    ::testing::Values(
        ForegroundDriverCase{"OpenRefused", When::atStart, failing(DriverFault::refuseOpen("kIOReturnNotPermitted")),
                             {.code = 1, .error = "CorvaneInput: " + refusedOpen, .stop = Stop::neverStarted}},
        ForegroundDriverCase{"OpenFails", When::atStart, failing(DriverFault::refuseOpen("kIOReturnBusy")),
                             {.code = 1, .error = "CorvaneInput: " + busyOpen, .stop = Stop::neverStarted}},
        ForegroundDriverCase{"NeutralCommandFails", When::atStart,
                             failing(DriverFault::failCall(0, "kIOReturnError", 1)),
                             {.code = 1, .error = "CorvaneInput: " + trackpadNeutralFails, .stop = Stop::neverStarted}},
        ForegroundDriverCase{"TrackpadCommandFails", When::streaming,
                             failing(DriverFault::failCall(0, "kIOReturnError", 1)),
                             {.code = 1, .error = "CorvaneInput: " + trackpadFrameFails, .stop = Stop::nothingHeld}},
        ForegroundDriverCase{"MouseCommandFails", When::streaming,
                             failing(DriverFault::failCall(1, "kIOReturnError", 1)),
                             {.code = 1, .error = "CorvaneInput: " + mouseFrameFails, .stop = Stop::nothingHeld}},
        ForegroundDriverCase{"DriverRestarts", When::streaming, restarts,
                             {.code = 1, .error = "CorvaneInput: " + aFrameFails, .stop = Stop::watchdogReleases}},
        ForegroundDriverCase{"DriverProcessRestarts", When::streaming, crashes,
                             {.code = 1, .error = "CorvaneInput: " + aFrameFails, .stop = Stop::watchdogReleases}},
        ForegroundDriverCase{"TrackpadResetFails", When::cleanUp, failing(DriverFault::failCall(0, "kIOReturnError")),
                             {.code = 0, .error = cleanupFailed + trackpadFrameFails, .stop = Stop::watchdogReleases},
                             "trackpad"},
        ForegroundDriverCase{"MouseResetFails", When::cleanUp, failing(DriverFault::failCall(1, "kIOReturnError")),
                             {.code = 0, .error = cleanupFailed + mouseNeutralFails, .stop = Stop::watchdogReleases},
                             "mouse"}),
    caseName<ForegroundDriverCase>);

struct ServiceDriverCase {
    const char* name;
    When when;
    Injected injected;
    std::optional<DriverFault> clear;  // what ends the fault; none: it ends by itself
    State published;                   // what the service publishes then
    std::string detail;                // how its detail begins
    std::string logged = "";           // how a line on standard error begins; empty: none asked for
    std::string leftHeld = "";         // the device a failed clean-up leaves to the driver's watchdog
};

class DriverFaultsInTheService : public ::testing::TestWithParam<ServiceDriverCase> {};

TEST_P(DriverFaultsInTheService, AreToldAndRecoveredFromWithNothingLeftBehind) {
    const ServiceDriverCase& c = GetParam();
    Rig rig(driverArguments(c.when));
    ScriptedBridge bridge(driverScript(c.when));
    const auto baseline = startAndInject(rig, bridge, c.when, c.injected, Mode::service);
    if (HasFailure()) return;
    ChildProcess& helper = *rig.helper;

    // A clean-up meets the fault when the setup app's hold makes the service yield.
    if (c.when == When::cleanUp) rig.takeHold();
    rig.expectPublished(c.published, c.detail);
    if (!c.logged.empty()) rig.expectLogged(ChildProcess::Stream::err, c.logged);
    if (c.leftHeld.empty()) {
        expectNothingHeld(rig.driver);
    } else {
        expectReleasedByWatchdog(rig.driver, c.leftHeld);
    }
    if (c.when == When::cleanUp) rig.releaseHold();
    if (c.when == When::atStart && c.clear) {
        // Attempt after attempt fails the same way and keeps nothing open.
        const auto failing = descriptors(helper.pid());
        for (int retry = 0; retry < 2; ++retry) {
            EXPECT_TRUE(helper.waitForStderr(c.detail, 3s)) << rig.story();
        }
        expectDescriptorsBackTo(helper.pid(), failing);
    }
    if (c.clear) rig.driver.fault(*c.clear);
    if (c.injected.kind == Injected::Kind::crash) {
        // The bridge's serial entry went with the old process: nothing to connect to.
        EXPECT_TRUE(waitForStatus(inState(State::searching, "No bridge is connected to this Mac."))) << rig.story();
        rig.plugIn(bridge.path());
    }
    ASSERT_TRUE(waitForStatus(runningOn(bridge.path()))) << rig.story();
    if (!baseline.empty()) expectDescriptorsBackTo(helper.pid(), baseline);
    rig.stopService(!c.leftHeld.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DriverFaultsInTheService,
    ::testing::Values(
        ServiceDriverCase{"OpenRefused", When::atStart, failing(DriverFault::refuseOpen("kIOReturnNotPermitted")),
                          DriverFault::openSucceeds(), State::refused, refusedOpen},
        ServiceDriverCase{"OpenFails", When::atStart, failing(DriverFault::refuseOpen("kIOReturnBusy")),
                          DriverFault::openSucceeds(), State::noDriver, busyOpen},
        ServiceDriverCase{"NeutralCommandFails", When::atStart, failing(DriverFault::failCall(0, "kIOReturnError", 1)),
                          std::nullopt, State::noDriver, trackpadNeutralFails},
        ServiceDriverCase{"TrackpadCommandFails", When::streaming,
                          failing(DriverFault::failCall(0, "kIOReturnError", 1)), std::nullopt, State::noDriver,
                          trackpadFrameFails},
        ServiceDriverCase{"MouseCommandFails", When::streaming, failing(DriverFault::failCall(1, "kIOReturnError", 1)),
                          std::nullopt, State::noDriver, mouseFrameFails},
        ServiceDriverCase{"DriverRestarts", When::streaming, restarts, std::nullopt, State::noDriver, aFrameFails},
        ServiceDriverCase{"DriverProcessRestarts", When::streaming, crashes, std::nullopt, State::noDriver,
                          aFrameFails},
        ServiceDriverCase{"TrackpadResetFails", When::cleanUp, failing(DriverFault::failCall(0, "kIOReturnError")),
                          DriverFault::callSucceeds(0), State::yielded, "The setup app is using the bridge.",
                          cleanupFailed + trackpadFrameFails, "trackpad"},
        ServiceDriverCase{"MouseResetFails", When::cleanUp, failing(DriverFault::failCall(1, "kIOReturnError")),
                          DriverFault::callSucceeds(1), State::yielded, "The setup app is using the bridge.",
                          cleanupFailed + mouseNeutralFails, "mouse"}),
    caseName<ServiceDriverCase>);

// ---------------------------------------------------------------------------------------------
// The driver's process frozen (SIGSTOP) while the helper forwards: every call to it gives up
// at its deadline, and a stop request ends the wait at once instead of being waited out.
struct FrozenDriverCase {
    const char* name;
    Mode mode;
    int code;
    std::string error;  // how a line on standard error begins; empty: none asked for
};

class FrozenDriver : public ::testing::TestWithParam<FrozenDriverCase> {};

TEST_P(FrozenDriver, AStopRequestEndsTheWaitingCall) {
    const FrozenDriverCase& c = GetParam();
    const bool service = c.mode == Mode::service;
    // A watchdog quick enough to let go, once the driver runs again, of what the helper could not.
    Rig rig(std::vector<std::string>{"--multitouch-delay", "50", "--watchdog-ms", "1000"});
    ScriptedBridge bridge(holdingScript());
    rig.plugIn(bridge.path());
    ChildProcess& helper = service ? rig.service() : rig.foreground(bridge.path());
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    ASSERT_TRUE(holding) << state.dump() << rig.story();

    const pid_t driver = rig.driver.process().pid();
    kill(driver, SIGSTOP);
    // A report is on its way to the driver within 100 ms; let it hang there, and send SIGTERM
    // every 200 ms, as a service manager that keeps asking would.
    std::this_thread::sleep_for(300ms);
    const auto asked = std::chrono::steady_clock::now();
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - asked < 4s) {
        helper.sendSignal(SIGTERM);
        ended = eventually([&] { return helper.exited(); }, 200ms);
    }
    const auto took = std::chrono::steady_clock::now() - asked;
    kill(driver, SIGCONT);
    ASSERT_TRUE(ended) << "still running 4 s after the first SIGTERM\n" << rig.story();
    // The hung call and the clean-up's two resets each wait a quarter of a second at most.
    EXPECT_LT(took, 2s) << rig.story();
    auto status = helper.waitForExit(1s);
    EXPECT_EQ(status.code, c.code) << rig.story();
    EXPECT_FALSE(std::filesystem::exists(HelperStatus::url())) << lastStatus();
    if (!c.error.empty()) rig.expectLogged(ChildProcess::Stream::err, c.error);
    rig.expectPrinted("Helper stopped; the driver's watchdog releases anything still held.");
    // Thawed, the driver's watchdog lets go of what the helper could not release.
    expectDriverLetGo(rig.driver, true);
}

// In the foreground the frame the driver never took ends the run with the driver's error; the
// service simply stops.
INSTANTIATE_TEST_SUITE_P(Faults, FrozenDriver,
                         ::testing::Values(FrozenDriverCase{"Foreground", Mode::foreground, 1,
                                                            "CorvaneInput: " + aFrameFails},
                                           FrozenDriverCase{"Service", Mode::service, 0, ""}),
                         caseName<FrozenDriverCase>);

} // namespace
