// SIGINT, SIGTERM and SIGHUP in every phase of a run, in the foreground and as the service.
#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/ProcFilesystem.h"
#include "support/Rig.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using State = HelperStatus::State;

namespace {

// ---------------------------------------------------------------------------------------------
// SIGINT, SIGTERM and SIGHUP in every phase.

enum class Moment { opening, waitingForCapability, streaming, yielded, searching };

struct SignalCase {
    const char* name;
    Moment moment;
    Mode mode;
};

std::string signalName(int signal) {
    return signal == SIGINT ? "Sigint" : signal == SIGTERM ? "Sigterm" : signal == SIGHUP ? "Sighup" : "Signal";
}

class StopSignals : public ::testing::TestWithParam<std::tuple<SignalCase, int>> {};

TEST_P(StopSignals, EndTheHelperCleanly) {
    const auto& [c, signal] = GetParam();
    const bool service = c.mode == Mode::service;
    // While opening, the helper waits for macOS's multitouch driver: here 1.5 s after the
    // driver published its devices.
    Rig rig(c.moment == Moment::opening
                ? std::vector<std::string>{"--multitouch-delay", "1500", "--watchdog-ms", "5000"}
                : slowWatchdog);
    ScriptedBridge bridge(holdingScript());
    if (c.moment == Moment::waitingForCapability) bridge.silence();
    if (c.moment != Moment::searching) rig.plugIn(bridge.path());
    ChildProcess& helper = service ? rig.service() : rig.foreground(bridge.path());

    switch (c.moment) {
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
        break;
    case Moment::searching:
        ASSERT_TRUE(waitForStatus(inState(State::searching, "No bridge is connected to this Mac."))) << rig.story();
        break;
    }
    if (service && (c.moment == Moment::opening || c.moment == Moment::waitingForCapability)) {
        // Until the bridge's first ready record the service says it is connecting.
        EXPECT_TRUE(waitForStatus(inState(State::connecting, "Connecting to the bridge."), 0ms)) << rig.story();
    }
    helper.sendSignal(signal);
    auto status = helper.waitForExit(5s);

    if (!service && c.moment == Moment::opening) {
        // The foreground takes stop signals only once its run has begun; until then the signal
        // ends it as it ends any program, and with it every connection to the driver.
        EXPECT_EQ(status.signal, signal) << rig.story();
        EXPECT_TRUE(helper.lines(ChildProcess::Stream::out).empty()) << rig.story();
        expectDriverLetGo(rig.driver);
        return;
    }
    EXPECT_EQ(status.code, 0) << rig.story();
    // The yield was the only thing worth a word.
    EXPECT_EQ(helper.lines(ChildProcess::Stream::err),
              c.moment == Moment::yielded
                  ? std::vector<std::string>{"CorvaneInput: The setup app is using the bridge.; trying again."}
                  : std::vector<std::string>{})
        << rig.story();
    const bool running = c.moment != Moment::yielded && c.moment != Moment::searching;
    if (running) {
        rig.expectPrinted("Helper stopped; nothing is held.");
        EXPECT_TRUE(bridge.waitFor(isInputOff, 2s)) << rig.story();
    }
    if (service) {
        EXPECT_FALSE(std::filesystem::exists(HelperStatus::url())) << lastStatus();
        EXPECT_FALSE(std::filesystem::exists(rig.state.file("console.sock")));
    }
    expectDriverLetGo(rig.driver);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StopSignals,
    ::testing::Combine(::testing::Values(SignalCase{"OpeningForeground", Moment::opening, Mode::foreground},
                                         SignalCase{"OpeningService", Moment::opening, Mode::service},
                                         SignalCase{"WaitingForCapabilityForeground", Moment::waitingForCapability,
                                                    Mode::foreground},
                                         SignalCase{"WaitingForCapabilityService", Moment::waitingForCapability,
                                                    Mode::service},
                                         SignalCase{"StreamingForeground", Moment::streaming, Mode::foreground},
                                         SignalCase{"StreamingService", Moment::streaming, Mode::service},
                                         SignalCase{"YieldedService", Moment::yielded, Mode::service},
                                         SignalCase{"SearchingService", Moment::searching, Mode::service}),
                       ::testing::Values(SIGINT, SIGTERM, SIGHUP)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + signalName(std::get<1>(info.param));
    });

} // namespace
