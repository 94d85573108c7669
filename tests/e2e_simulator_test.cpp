// The helper with the project's own stand-ins, all as real processes: the virtual driver, the
// bridge simulator (gestures, or a trace that keeps something held), and the setup-app tool.
// What is judged is the driver's own view (sim.state): frames, the pointer, and what is held.
#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/BridgeSimulator.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/TemporaryStateDirectory.h"
#include "support/VirtualDriver.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string setupProgram = CORVANE_BINARY_DIR "/tools/setup-app/corvane-setup";

// The driver's watchdog is set far beyond any wait below, so that a device found released
// right after a run ended was released by the helper, not by the watchdog.
const std::vector<std::string> slowWatchdog = {"--multitouch-delay", "50", "--watchdog-ms", "5000"};
// The driver as shipped: the watchdog lets go 600 ms after the last command.
const std::vector<std::string> shippedWatchdog = {"--multitouch-delay", "50"};
constexpr auto watchdogLimit = 750ms;

std::int64_t count(const json& state, const char* device, const char* counter) {
    return state[device][counter].get<std::int64_t>();
}
std::int64_t frames(const json& state) { return count(state, "trackpad", "frames") + count(state, "mouse", "frames"); }

// "Final reports: R; sent to the driver: N; stream resets: S." gives the number after `marker`.
std::optional<long> finalCount(ChildProcess& helper, const std::string& marker) {
    for (const auto& line : helper.lines(ChildProcess::Stream::out)) {
        if (line.rfind("Final reports: ", 0) != 0) continue;
        auto at = line.find(marker);
        if (at != std::string::npos) return std::stol(line.substr(at + marker.size()));
    }
    return std::nullopt;
}
std::optional<long> sentToDriver(ChildProcess& helper) { return finalCount(helper, "; sent to the driver: "); }

// ---------------------------------------------------------------------------------------------
// Forwarding the simulator's gestures.

enum class Mode { foreground, service };

void PrintTo(Mode mode, std::ostream* out) { *out << (mode == Mode::service ? "service" : "foreground"); }

class GestureForwarding : public ::testing::TestWithParam<Mode> {};

TEST_P(GestureForwarding, FramesReachTheDriverAndMoveThePointer) {
    const bool service = GetParam() == Mode::service;
    TemporaryStateDirectory state;
    VirtualDriver driver(slowWatchdog);
    // The mouse goes once round a circle of radius 400 from the screen's centre, then a finger
    // slides 600 units right; each takes 2 s, so the test cannot miss either.
    BridgeSimulator bridge(
        {"--publish-socket", driver.socket(), "--gesture", "mouse", "--gesture", "finger", "--duration", "2"});
    ChildProcess helper(helperProgram,
                        service ? std::vector<std::string>{"--service"} : std::vector<std::string>{"--port", bridge.path()});
    ASSERT_TRUE(helper.waitForStdout("Helper started; reports go to the Corvane driver"))
        << helper.text(ChildProcess::Stream::err);

    const json start = driverState(driver);
    const std::int64_t centreX = start["pointer"]["x"], centreY = start["pointer"]["y"];
    bool mouseMoved = false, fingerMoved = false;
    auto [forwarded, during] = waitForDriver(driver, [&](const json& s) {
        const std::int64_t x = s["pointer"]["x"], y = s["pointer"]["y"];
        // Before the trackpad's first frame only the mouse can have moved the pointer.
        if (count(s, "trackpad", "frames") == 0 && (x < centreX - 300 || y > centreY + 300)) mouseMoved = true;
        if (x >= centreX + 500) fingerMoved = true;
        return mouseMoved && fingerMoved && count(s, "mouse", "frames") >= 100 &&
               count(s, "trackpad", "frames") >= 100;
    });
    EXPECT_TRUE(forwarded) << during.dump() << "\n" << helper.text(ChildProcess::Stream::out);
    EXPECT_TRUE(mouseMoved);
    EXPECT_TRUE(fingerMoved);
    EXPECT_EQ(count(during, "trackpad", "refused"), 0);
    EXPECT_EQ(count(during, "mouse", "refused"), 0);

    if (service) {
        auto status = waitForStatus(runningOn(bridge.path()), 2s);
        ASSERT_TRUE(status) << lastStatus();
        EXPECT_EQ(status->trackpad, true);
        EXPECT_EQ(status->mouse, true);
        EXPECT_EQ(status->mouseDriver, true);
        // The setup app's view of the same file.
        ChildProcess setup(setupProgram, {"status"});
        EXPECT_EQ(setup.waitForExit(5s).code, 0);
        auto printed = json::parse(setup.text(ChildProcess::Stream::out), nullptr, false);
        EXPECT_EQ(printed.value("state", ""), "running") << setup.text(ChildProcess::Stream::out);
        EXPECT_EQ(printed.value("pid", 0), helper.pid());
        EXPECT_EQ(printed.value("port", ""), bridge.path());
        helper.sendSignal(SIGTERM);
    } else {
        helper.writeStdin("quit\n");
    }
    EXPECT_EQ(helper.waitForExit(5s).code, 0);
    EXPECT_TRUE(helper.waitForStdout("Helper stopped; nothing is held.", 0ms)) << helper.text(ChildProcess::Stream::out);
    const json after = driverState(driver);
    EXPECT_TRUE(nothingHeld(after)) << after.dump();
    EXPECT_EQ(count(after, "trackpad", "watchdogReleases") + count(after, "mouse", "watchdogReleases"), 0);
    // Every report the helper sent is a frame the driver took; the trackpad's releases between
    // gestures are frames of the helper's own on top.
    auto sent = sentToDriver(helper);
    ASSERT_TRUE(sent) << helper.text(ChildProcess::Stream::out);
    EXPECT_GE(*sent, 200);
    EXPECT_GE(frames(after), *sent);
    EXPECT_LE(frames(after), *sent + 20);
    if (service) {
        EXPECT_FALSE(std::filesystem::exists(HelperStatus::url()));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, GestureForwarding, ::testing::Values(Mode::foreground, Mode::service),
                         [](const auto& info) { return info.param == Mode::service ? "Service" : "Foreground"; });

// ---------------------------------------------------------------------------------------------
// A bridge whose clock is off. The stream follows its drift either way; a clock 2 % slow used
// to leave the clock window, and reset the stream, every 12 s or so. Both run at once.

TEST(BridgeClockRate, TwoPercentSlowOrFastStreamsWithoutAReset) {
    const char* const rates[] = {"0.98", "1.02"};
    std::vector<std::unique_ptr<BridgeSimulator>> bridges;
    std::vector<std::unique_ptr<ChildProcess>> helpers;
    for (const char* rate : rates) {
        bridges.push_back(std::make_unique<BridgeSimulator>(
            std::vector<std::string>{"--clock-rate", rate, "--gesture", "finger", "--gesture", "mouse"}));
        helpers.push_back(std::make_unique<ChildProcess>(
            helperProgram, std::vector<std::string>{"--port", bridges.back()->path(), "--dry-run"}));
    }
    for (auto& helper : helpers) ASSERT_TRUE(helper->waitForStdout("Combined input ready."));
    std::this_thread::sleep_for(20s);
    for (std::size_t i = 0; i < helpers.size(); ++i) {
        ChildProcess& helper = *helpers[i];
        helper.writeStdin("quit\n");
        EXPECT_EQ(helper.waitForExit(5s).code, 0) << rates[i];
        EXPECT_EQ(finalCount(helper, "; stream resets: "), 0)
            << rates[i] << "\n" << helper.text(ChildProcess::Stream::out);
        EXPECT_GT(finalCount(helper, "Final reports: ").value_or(0), 1000) << rates[i];
    }
}

// ---------------------------------------------------------------------------------------------
// Every way a foreground run ends, with a finger down and the mouse button pressed.

enum class End { quit, sigint, sigterm, sighup, unplug, freeze, driverFailsOnce, driverFailsForGood, singleDevice };

// Who brings a device back to nothing held after the run. helper: the driver's watchdog is
// set to 5 s and the device is found released right after the exit, with no watchdog
// release counted. watchdog: the driver as shipped (600 ms), and the release must come
// from its watchdog within 750 ms.
enum class Releaser { helper, watchdog };

struct Ending {
    const char* name;
    End end;
    int exitCode;
    std::string error;  // the helper's last line on standard error; empty: none at all
    Releaser trackpad = Releaser::helper;
    Releaser mouse = Releaser::helper;
    std::string printed = "";  // a line the run must have printed on the way
    // The same end seen another way, equally right: an unplug that lands between the poll that
    // saw data and the read gives end of file instead of a hang-up.
    std::string alsoError = "";
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class RunEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(RunEnding, LeavesNothingHeldInTheDriver) {
    const Ending& c = GetParam();
    const bool watchdog = c.trackpad == Releaser::watchdog || c.mouse == Releaser::watchdog;
    TemporaryStateDirectory state;
    VirtualDriver driver(watchdog ? shippedWatchdog : slowWatchdog);
    std::vector<std::string> bridgeArguments{"--trace", writeHoldingTrace(state.file("holding.trace"), 30)};
    if (c.end == End::singleDevice) bridgeArguments = {"--gesture", "finger", "--fault", "single-device"};
    BridgeSimulator bridge(bridgeArguments);
    ChildProcess helper(helperProgram, {"--port", bridge.path()});
    ASSERT_TRUE(helper.waitForStdout("Helper started; reports go to the Corvane driver"))
        << helper.text(ChildProcess::Stream::err);

    if (c.end != End::singleDevice) {
        auto [holding, before] = waitForDriver(driver, bothHeld);
        ASSERT_TRUE(holding) << before.dump() << "\n" << helper.text(ChildProcess::Stream::out);
    }
    switch (c.end) {
    case End::quit: helper.writeStdin("quit\n"); break;
    case End::sigint: helper.sendSignal(SIGINT); break;
    case End::sigterm: helper.sendSignal(SIGTERM); break;
    case End::sighup: helper.sendSignal(SIGHUP); break;
    case End::unplug: EXPECT_EQ(bridge.unplug().code, 0); break;
    case End::freeze: bridge.freeze(); break;
    case End::driverFailsOnce:
        ASSERT_EQ(json::parse(driver.request(
                      R"({"op":"sim.fault","call":{"selector":0,"result":"kIOReturnError","times":1}})"))["result"],
                  0);
        break;
    case End::driverFailsForGood:
        ASSERT_EQ(json::parse(driver.request(R"({"op":"sim.fault","call":{"selector":0,"result":"kIOReturnError"}})"))["result"],
                  0);
        break;
    case End::singleDevice: break;
    }
    // A silent bridge is given up after 5 s without a ready record.
    auto status = helper.waitForExit(10s);
    const auto exitedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(status.code, c.exitCode) << helper.text(ChildProcess::Stream::err);
    const auto& errors = helper.lines(ChildProcess::Stream::err);
    if (c.error.empty()) {
        EXPECT_TRUE(errors.empty()) << helper.text(ChildProcess::Stream::err);
    } else {
        const bool expected =
            !errors.empty() && (errors.back() == c.error || (!c.alsoError.empty() && errors.back() == c.alsoError));
        EXPECT_TRUE(expected) << helper.text(ChildProcess::Stream::err);
    }

    if (!c.printed.empty()) {
        EXPECT_TRUE(helper.waitForStdout(c.printed, 0ms)) << helper.text(ChildProcess::Stream::out);
    }
    json after = driverState(driver);
    if (watchdog) {
        // The helper could not get its releases through; the driver's watchdog must have let go
        // of what it kept within 750 ms of the last command, which came before the exit.
        std::tie(std::ignore, after) =
            waitForDriver(driver, nothingHeld, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   exitedAt + watchdogLimit - std::chrono::steady_clock::now()));
        EXPECT_TRUE(helper.waitForStdout("Helper stopped; the driver's watchdog releases anything still held.", 0ms))
            << helper.text(ChildProcess::Stream::out);
    } else {
        EXPECT_TRUE(helper.waitForStdout("Helper stopped; nothing is held.", 0ms))
            << helper.text(ChildProcess::Stream::out);
    }
    EXPECT_TRUE(nothingHeld(after)) << after.dump();
    for (const char* device : {"trackpad", "mouse"}) {
        const Releaser releaser = std::string(device) == "trackpad" ? c.trackpad : c.mouse;
        EXPECT_EQ(count(after, device, "watchdogReleases"), releaser == Releaser::watchdog ? 1 : 0) << device;
        if (releaser == Releaser::watchdog) {
            EXPECT_LT(count(after, device, "lastReleaseMS"), 750) << device;
        }
    }
    if (c.end == End::singleDevice) {
        // No report was forwarded; the trackpad's frames are the helper's own releases.
        EXPECT_EQ(sentToDriver(helper), 0L) << helper.text(ChildProcess::Stream::out);
        EXPECT_EQ(count(after, "mouse", "frames"), 0);
    }
}

const std::string driverFailure =
    "Driver command 0xfc for the trackpad failed: IOReturn 0xe00002bc (-536870212): (iokit/common) general error";

INSTANTIATE_TEST_SUITE_P(
    Cases, RunEnding,
    ::testing::Values(
        Ending{"Quit", End::quit, 0, ""}, Ending{"Sigint", End::sigint, 0, ""},
        Ending{"Sigterm", End::sigterm, 0, ""}, Ending{"Sighup", End::sighup, 0, ""},
        Ending{"BridgeHangsUp", End::unplug, 1, "CorvaneInput: Pico console disconnected.", Releaser::helper,
               Releaser::helper, "", "CorvaneInput: Pico console closed."},
        // The heartbeat pauses input (and releases) after 750 ms; the run ends 5 s after the last
        // ready record.
        Ending{"BridgeGoesSilent", End::freeze, 1, "CorvaneInput: The bridge stopped answering.", Releaser::helper,
               Releaser::helper, "Input paused: the Pico's heartbeat expired."},
        // The failed frame ends the run; the clean-up's releases then get through.
        Ending{"DriverFailsACommand", End::driverFailsOnce, 1, "CorvaneInput: " + driverFailure},
        // The trackpad's release fails too, so the clean-up leaves the mouse alone; the mouse
        // endpoint's own last release still reaches the driver, the trackpad needs the watchdog.
        Ending{"DriverKeepsFailing", End::driverFailsForGood, 1, "CorvaneInput: " + driverFailure,
               Releaser::watchdog, Releaser::helper},
        Ending{"SingleDeviceFirmware", End::singleDevice, 1,
               "CorvaneInput: This Pico is running single-device firmware; install the combined-input image "
               "first."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The service coming back after the bridge, the driver or the setup app let go.

enum class Break { unplugBridge, restartDriver, killDriver, hold };

struct Published {
    HelperStatus::State state;
    std::string detail;  // the start of the detail
};

struct Recovery {
    const char* name;
    Break cause;
    std::vector<Published> meanwhile;  // published in this order while it cannot run
};

void PrintTo(const Recovery& recovery, std::ostream* out) { *out << recovery.name; }

class ServiceRecovery : public ::testing::TestWithParam<Recovery> {};

TEST_P(ServiceRecovery, ReconnectsAndForwardsAgain) {
    const Recovery& c = GetParam();
    TemporaryStateDirectory state;
    VirtualDriver driver(slowWatchdog);
    // A driver restart is noticed only when the helper next forwards; lifting twice a second
    // makes sure it does even if a slow moment paused the stream and left the devices waiting
    // for a report holding nothing. The other causes keep holding, so that what is released
    // afterwards was released by the helper.
    const bool restart = c.cause == Break::restartDriver || c.cause == Break::killDriver;
    const std::string trace = writeHoldingTrace(state.file("holding.trace"), 30, restart ? 50 : 0);
    auto bridge = std::make_unique<BridgeSimulator>(
        std::vector<std::string>{"--publish-socket", driver.socket(), "--trace", trace});
    std::unique_ptr<ChildProcess> restartedDriver, holder;
    ChildProcess helper(helperProgram, {"--service"});

    ASSERT_TRUE(waitForStatus(runningOn(bridge->path()))) << lastStatus() << helper.text(ChildProcess::Stream::err);
    auto [holding, before] = waitForDriver(driver, bothHeld);
    ASSERT_TRUE(holding) << before.dump();

    switch (c.cause) {
    case Break::unplugBridge: EXPECT_EQ(bridge->unplug().code, 0); break;
    case Break::restartDriver: driver.request(R"({"op":"sim.restart"})"); break;
    case Break::killDriver:
        driver.process().sendSignal(SIGKILL);
        driver.process().waitForExit(5s);
        break;
    case Break::hold:
        // The setup app's own tool: it takes the hold and waits until the helper has let go.
        holder = std::make_unique<ChildProcess>(setupProgram, std::vector<std::string>{"hold", "--wait", "5"});
        EXPECT_TRUE(holder->waitForStdout("hold taken; the console is free", 6s)) << lastStatus();
        break;
    }
    // Each of these stays published for at least the service's one-second wait.
    for (const Published& expected : c.meanwhile) {
        auto meanwhile = waitForStatus([&](const HelperStatus& s) {
            return s.state == expected.state && s.detail.rfind(expected.detail, 0) == 0;
        });
        ASSERT_TRUE(meanwhile) << "waiting for " << HelperStatus::stateName(expected.state) << " " << expected.detail
                               << "; last: " << lastStatus() << "\n"
                               << helper.text(ChildProcess::Stream::out) << helper.text(ChildProcess::Stream::err)
                               << driverState(driver).dump();
        EXPECT_EQ(meanwhile->pid, helper.pid());
        EXPECT_FALSE(meanwhile->port);
    }

    // A restarted driver starts from nothing, so only the other causes say something about
    // the helper's releases; the watchdog is too slow to have done them.
    std::int64_t framesBefore = 0;
    if (!restart) {
        const json released = driverState(driver);
        EXPECT_TRUE(nothingHeld(released)) << released.dump();
        EXPECT_EQ(count(released, "trackpad", "watchdogReleases") + count(released, "mouse", "watchdogReleases"), 0);
        framesBefore = frames(released);
    }

    switch (c.cause) {
    case Break::unplugBridge:
        bridge = std::make_unique<BridgeSimulator>(
            std::vector<std::string>{"--publish-socket", driver.socket(), "--trace", trace});
        break;
    case Break::restartDriver: break;
    case Break::killDriver: {
        // The same socket, and the bridge's serial entry given anew: the old one went with the
        // killed process.
        std::vector<std::string> arguments{"--socket", driver.socket(), "--serial", bridge->path()};
        arguments.insert(arguments.end(), slowWatchdog.begin(), slowWatchdog.end());
        restartedDriver = std::make_unique<ChildProcess>(VirtualDriver::program(), arguments);
        ASSERT_TRUE(restartedDriver->waitForStdout("virtual driver listening on"));
        break;
    }
    case Break::hold:
        holder->closeStdin();
        EXPECT_TRUE(holder->waitForStdout("hold released"));
        EXPECT_EQ(holder->waitForExit(5s).code, 0);
        break;
    }

    ASSERT_TRUE(waitForStatus(runningOn(bridge->path()))) << lastStatus() << helper.text(ChildProcess::Stream::err);
    auto [again, after] = waitForDriver(driver, [&](const json& s) { return frames(s) > framesBefore + 50; });
    EXPECT_TRUE(again) << after.dump();

    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(5s).code, 0);
    const json stopped = driverState(driver);
    EXPECT_TRUE(nothingHeld(stopped)) << stopped.dump();
    EXPECT_FALSE(std::filesystem::exists(HelperStatus::url()));
    if (restartedDriver) {
        restartedDriver->sendSignal(SIGTERM);
        restartedDriver->waitForExit(5s);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceRecovery,
    ::testing::Values(
        // The bridge's serial entry goes with it, so the service is left searching.
        Recovery{"BridgeComesBack",
                 Break::unplugBridge,
                 {{HelperStatus::State::searching, "Pico console disconnected."},
                  {HelperStatus::State::searching, "No bridge is connected to this Mac."}}},
        // Whichever device's frame comes first after the restart is the one that fails.
        Recovery{"DriverRestarts",
                 Break::restartDriver,
                 {{HelperStatus::State::noDriver, "Driver command 0xfc for the "}}},
        // With the driver gone nothing can be discovered at all.
        Recovery{"DriverProcessRestarts",
                 Break::killDriver,
                 {{HelperStatus::State::noDriver, "Driver command 0xfc for the "},
                  {HelperStatus::State::searching, "No bridge is connected to this Mac."}}},
        Recovery{"HoldIsReleased", Break::hold, {{HelperStatus::State::yielded, "The setup app is using the bridge."}}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
