// SIGINT, SIGTERM and SIGHUP in every phase of a run, in the foreground and as the service.
#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/ProcFilesystem.h"
#include "support/Rig.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using State = HelperStatus::State;

namespace {

enum class Moment { opening, waitingForCapability, streaming, yielded, searching };

// How a stop signal ends the helper: with status 0 after its clean-up, or as it ends any program
// that has not yet taken the signal.
enum class Exit { cleanly, bySignal };

const std::string yieldLine = "CorvaneInput: The setup app is using the bridge.; trying again.";

struct SignalCase {
    const char* name;
    Moment moment;
    Mode mode;
    Exit exit;
    bool stopsARun;                   // a run was under way: its clean-up's word and "input off"
    std::vector<std::string> errors;  // every line on standard error
    std::optional<State> before;      // what the service publishes when the signal comes; none: not asked
};

std::string signalName(int signal) {
    return signal == SIGINT ? "Sigint" : signal == SIGTERM ? "Sigterm" : signal == SIGHUP ? "Sighup" : "Signal";
}

// Brings the run to `moment`.
void reach(Rig& rig, ScriptedBridge& bridge, ChildProcess& helper, Moment moment) {
    switch (moment) {
    case Moment::opening: {
        auto [opening, state] = waitForDriver(rig.driver, [](const json& s) {
            return s["trackpad"]["accepted"] == 1 && !s["trackpad"]["multitouch"].get<bool>();
        });
        ASSERT_TRUE(opening) << state.dump() << rig.story();
        break;
    }
    case Moment::waitingForCapability: ASSERT_TRUE(bridge.waitFor("s")) << rig.story(); break;
    case Moment::streaming: {
        auto [holding, state] = waitForDriver(rig.driver, bothHeld);
        ASSERT_TRUE(holding) << state.dump() << rig.story();
        break;
    }
    case Moment::yielded:
        ASSERT_TRUE(waitForStatus(runningOn(bridge.path()))) << rig.story();
        rig.takeHold();
        ASSERT_TRUE(waitForStatus(inState(State::yielded, "The setup app is using the bridge."))) << rig.story();
        // The status is published just before the retry line is printed: a signal between the
        // two would make the service end without promising a retry.
        ASSERT_TRUE(helper.waitForStderr(yieldLine)) << rig.story();
        break;
    case Moment::searching:
        ASSERT_TRUE(waitForStatus(inState(State::searching, "No bridge is connected to this Mac."))) << rig.story();
        break;
    }
}

class StopSignals : public ::testing::TestWithParam<std::tuple<SignalCase, int>> {};

TEST_P(StopSignals, EndTheHelperCleanly) {
    const auto& [c, signal] = GetParam();
    // While opening, the helper waits for macOS's multitouch driver: here 1.5 s after the
    // driver published its devices.
    Rig rig(c.moment == Moment::opening
                ? std::vector<std::string>{"--multitouch-delay", "1500", "--watchdog-ms", "5000"}
                : slowWatchdog);
    ScriptedBridge bridge(holdingScript());
    if (c.moment == Moment::waitingForCapability) bridge.silence();
    if (c.moment != Moment::searching) rig.plugIn(bridge.path());
    ChildProcess& helper = c.mode == Mode::service ? rig.service() : rig.foreground(bridge.path());
    reach(rig, bridge, helper, c.moment);
    if (HasFatalFailure()) return;
    if (c.before) {
        EXPECT_TRUE(waitForStatus([&](const HelperStatus& s) { return s.state == *c.before; }, 0ms)) << rig.story();
    }
    helper.sendSignal(signal);
    auto status = helper.waitForExit(5s);

    if (c.exit == Exit::bySignal) {
        EXPECT_EQ(status.signal, signal) << rig.story();
        EXPECT_TRUE(helper.lines(ChildProcess::Stream::out).empty()) << rig.story();
    } else {
        EXPECT_EQ(status.code, 0) << rig.story();
    }
    EXPECT_EQ(helper.lines(ChildProcess::Stream::err), c.errors) << rig.story();
    if (c.stopsARun) {
        rig.expectPrinted("Helper stopped; nothing is held.");
        EXPECT_TRUE(bridge.waitFor(isInputOff, 2s)) << rig.story();
    }
    // The service takes its status file and relay socket with it.
    EXPECT_FALSE(std::filesystem::exists(HelperStatus::url())) << lastStatus();
    EXPECT_FALSE(std::filesystem::exists(rig.state.file("console.sock")));
    expectDriverLetGo(rig.driver);
}

// The foreground takes stop signals only once its run has begun; until then the signal ends it
// as it ends any program, and with it every connection to the driver. Until the bridge's first
// ready record the service says it is connecting; the yield is the only thing worth a word.
INSTANTIATE_TEST_SUITE_P(
    Faults, StopSignals,
    ::testing::Combine(
        ::testing::Values(
            SignalCase{"OpeningForeground", Moment::opening, Mode::foreground, Exit::bySignal, false, {}, std::nullopt},
            SignalCase{"OpeningService", Moment::opening, Mode::service, Exit::cleanly, true, {}, State::connecting},
            SignalCase{"WaitingForCapabilityForeground", Moment::waitingForCapability, Mode::foreground,
                       Exit::cleanly, true, {}, std::nullopt},
            SignalCase{"WaitingForCapabilityService", Moment::waitingForCapability, Mode::service, Exit::cleanly, true,
                       {}, State::connecting},
            SignalCase{"StreamingForeground", Moment::streaming, Mode::foreground, Exit::cleanly, true, {},
                       std::nullopt},
            SignalCase{"StreamingService", Moment::streaming, Mode::service, Exit::cleanly, true, {}, std::nullopt},
            SignalCase{"YieldedService", Moment::yielded, Mode::service, Exit::cleanly, false, {yieldLine},
                       State::yielded},
            SignalCase{"SearchingService", Moment::searching, Mode::service, Exit::cleanly, false, {},
                       State::searching}),
        ::testing::Values(SIGINT, SIGTERM, SIGHUP)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + signalName(std::get<1>(info.param));
    });

} // namespace
