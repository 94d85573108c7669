// Faults of the bridge end to end: a console that hangs up, falls silent or stalls in each phase
// of a run, one that freezes while commands pile up, and one that invents kinds without end.
// After each: how the helper ended or came back, what it said, that the driver holds nothing
// and that no descriptor was left behind.
#include "CorvaneInput/coordination/BridgeStatusCache.h"
#include "support/ProcFilesystem.h"
#include "support/Rig.h"
#include "support/RelayClient.h"

#include <gtest/gtest.h>
#include <memory>
#include <thread>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using State = HelperStatus::State;

namespace {

// ---------------------------------------------------------------------------------------------
// The bridge hangs up, falls silent or stalls, in each phase of a run.

enum class Phase { beforeCapability, streaming, cleanUp };
enum class BridgeFault { hangUp, silence, stall };

// Before the run: the bridge hangs up when asked for its capability, or never answers.
void armBeforeCapability(ScriptedBridge& bridge, BridgeFault fault) {
    if (fault == BridgeFault::silence) bridge.silence();
    if (fault == BridgeFault::hangUp) bridge.hangUpOn([](const std::string& line) { return line == "s"; });
}

void faultWhileStreaming(ScriptedBridge& bridge, BridgeFault fault) {
    if (fault == BridgeFault::hangUp) bridge.hangUp();
    if (fault != BridgeFault::hangUp) bridge.silence();
}

// A stalled bridge pauses input (the helper itself lets go) and resumes it once it speaks again.
void expectPauseAndResume(Rig& rig, ScriptedBridge& bridge) {
    ASSERT_TRUE(rig.helper->waitForStdout("Input paused: the Pico's heartbeat expired.", 3s)) << rig.story();
    expectNothingHeld(rig.driver);
    bridge.silence(false);
    ASSERT_TRUE(rig.helper->waitForStdout("Combined input ready.", 3s)) << rig.story();
}

struct ForegroundBridgeCase {
    const char* name;
    Phase phase;
    BridgeFault fault;
    Ending ending;
    std::string printed = "";  // a line the run prints on the way; empty: none asked for
};

class BridgeFaultsInTheForeground : public ::testing::TestWithParam<ForegroundBridgeCase> {};

TEST_P(BridgeFaultsInTheForeground, EndTheRunAndLeaveNothingBehind) {
    const ForegroundBridgeCase& c = GetParam();
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    rig.plugIn(bridge.path());
    if (c.phase == Phase::beforeCapability) armBeforeCapability(bridge, c.fault);
    ChildProcess& helper = rig.foreground(bridge.path());
    if (c.phase != Phase::beforeCapability) {
        auto [holding, state] = waitForDriver(rig.driver, bothHeld);
        ASSERT_TRUE(holding) << state.dump() << rig.story();
    }
    if (c.phase == Phase::streaming) {
        faultWhileStreaming(bridge, c.fault);
        if (c.fault == BridgeFault::stall) {
            expectPauseAndResume(rig, bridge);
            helper.writeStdin("quit\n");
        }
    }
    if (c.phase == Phase::cleanUp) {
        bridge.hangUpOn(isInputOff);
        helper.writeStdin("quit\n");
    }
    rig.expectEnded(c.ending);
    rig.expectPrinted(c.printed);
    // However the run ended, the bridge was told to stop input, unless it had already hung up.
    if (c.fault != BridgeFault::hangUp) {
        EXPECT_TRUE(bridge.waitFor(isInputOff, 2s));
    }
    expectDriverLetGo(rig.driver);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BridgeFaultsInTheForeground,
    ::testing::Values(
        ForegroundBridgeCase{"HangsUpBeforeCapability", Phase::beforeCapability, BridgeFault::hangUp,
                             {.code = 1, .error = "CorvaneInput: Pico console disconnected.", .stop = Stop::nothingHeld}},
        ForegroundBridgeCase{"SilentBeforeCapability", Phase::beforeCapability, BridgeFault::silence,
                             {.code = 1, .error = "CorvaneInput: No combined-input capability received from the Pico.", .stop = Stop::nothingHeld}},
        ForegroundBridgeCase{"HangsUpWhileStreaming", Phase::streaming, BridgeFault::hangUp,
                             {.code = 1, .error = "CorvaneInput: Pico console disconnected.", .stop = Stop::nothingHeld}},
        // The heartbeat lets go after 750 ms; the run ends 5 s after the last ready record.
        ForegroundBridgeCase{"SilentWhileStreaming", Phase::streaming, BridgeFault::silence,
                             {.code = 1, .error = "CorvaneInput: The bridge stopped answering.", .stop = Stop::nothingHeld},
                             "Input paused: the Pico's heartbeat expired."},
        ForegroundBridgeCase{"StallsWhileStreaming", Phase::streaming, BridgeFault::stall, {.code = 0, .error = "", .stop = Stop::nothingHeld}},
        ForegroundBridgeCase{"HangsUpDuringCleanUp", Phase::cleanUp, BridgeFault::hangUp, {.code = 0, .error = "", .stop = Stop::nothingHeld}}),
    caseName<ForegroundBridgeCase>);

struct ServiceBridgeCase {
    const char* name;
    Phase phase;
    BridgeFault fault;
    State published;           // what the service publishes after the fault
    std::string detail;        // how its detail begins; running: none
    std::string printed = "";  // a line the service prints on the way; empty: none asked for
};

class BridgeFaultsInTheService : public ::testing::TestWithParam<ServiceBridgeCase> {};

TEST_P(BridgeFaultsInTheService, AreToldAndRecoveredFromWithNothingLeftBehind) {
    const ServiceBridgeCase& c = GetParam();
    Rig rig;
    auto bridge = std::make_unique<ScriptedBridge>(holdingScript());
    std::uint64_t plugged = rig.plugIn(bridge->path());

    // A healthy run first, for the descriptors the service keeps while running.
    ChildProcess& helper = rig.service();
    ASSERT_TRUE(waitForStatus(runningOn(bridge->path()))) << rig.story();
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    ASSERT_TRUE(holding) << state.dump() << rig.story();
    const auto baseline = descriptors(helper.pid());

    switch (c.phase) {
    case Phase::beforeCapability:
        // This bridge goes away, and the next one fails before it says what it can do.
        bridge->hangUp();
        rig.unplug(plugged);
        rig.expectPublished(State::searching, "Pico console disconnected.");
        expectNothingHeld(rig.driver);
        bridge = std::make_unique<ScriptedBridge>(holdingScript());
        armBeforeCapability(*bridge, c.fault);
        plugged = rig.plugIn(bridge->path());
        break;
    case Phase::streaming: faultWhileStreaming(*bridge, c.fault); break;
    case Phase::cleanUp:
        bridge->hangUpOn(isInputOff);
        rig.takeHold();
        break;
    }

    switch (c.published) {
    case State::running:
        expectPauseAndResume(rig, *bridge);
        // Never published anything else: the run went on.
        EXPECT_TRUE(helper.lines(ChildProcess::Stream::err).empty()) << rig.story();
        EXPECT_TRUE(waitForStatus(runningOn(bridge->path()), 0ms)) << rig.story();
        break;
    case State::yielded:
        rig.expectPublished(c.published, c.detail);
        // The clean-up's last line made the bridge hang up.
        EXPECT_TRUE(eventually([&] { return bridge->hungUp(); }));
        expectNothingHeld(rig.driver);
        rig.releaseHold();
        break;
    default:
        rig.expectPublished(c.published, c.detail);
        expectNothingHeld(rig.driver);
        break;
    }
    rig.expectPrinted(c.printed);

    // Recovery: a bridge that hung up is unplugged and another one comes; a silent one speaks again.
    if (bridge->hungUp()) {
        rig.unplug(plugged);
        bridge = std::make_unique<ScriptedBridge>(holdingScript());
        plugged = rig.plugIn(bridge->path());
    }
    bridge->silence(false);
    ASSERT_TRUE(waitForStatus(runningOn(bridge->path()))) << rig.story();
    auto [again, after] = waitForDriver(rig.driver, bothHeld);
    EXPECT_TRUE(again) << after.dump();
    expectDescriptorsBackTo(helper.pid(), baseline);
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BridgeFaultsInTheService,
    ::testing::Values(
        ServiceBridgeCase{"HangsUpBeforeCapability", Phase::beforeCapability, BridgeFault::hangUp, State::searching,
                          "Pico console disconnected."},
        ServiceBridgeCase{"SilentBeforeCapability", Phase::beforeCapability, BridgeFault::silence, State::searching,
                          "No combined-input capability received from the Pico."},
        ServiceBridgeCase{"HangsUpWhileStreaming", Phase::streaming, BridgeFault::hangUp, State::searching,
                          "Pico console disconnected."},
        ServiceBridgeCase{"SilentWhileStreaming", Phase::streaming, BridgeFault::silence, State::searching,
                          "The bridge stopped answering.", "Input paused: the Pico's heartbeat expired."},
        ServiceBridgeCase{"StallsWhileStreaming", Phase::streaming, BridgeFault::stall, State::running, ""},
        // The setup app's hold starts the clean-up, whose last line the bridge hangs up on.
        ServiceBridgeCase{"HangsUpDuringCleanUp", Phase::cleanUp, BridgeFault::hangUp, State::yielded,
                          "The setup app is using the bridge."}),
    caseName<ServiceBridgeCase>);

// ---------------------------------------------------------------------------------------------
// The bridge hangs while commands for it pile up: the console's write backlog overflows and
// the clean-up's last line cannot go out either; the run must end all the same.

const std::string overflow = "Console write backlog exceeded its limit.";

// Prompt answers, typed by the user or sent by the setup app, each one a line for the bridge.
std::string manyAnswers() {
    std::string answers;
    for (int i = 0; i < 100000; ++i) answers += "y\n";
    return answers;
}

TEST(FrozenBridge, CommandsTypedInTheForegroundEndTheRunWithoutHangingTheCleanUp) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    rig.plugIn(bridge.path());
    ChildProcess& helper = rig.foreground(bridge.path());
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    ASSERT_TRUE(holding) << state.dump() << rig.story();

    bridge.freeze();
    helper.writeStdin(manyAnswers());
    rig.expectEnded({.code = 1, .error = "CorvaneInput: " + overflow, .stop = Stop::nothingHeld});
    expectDriverLetGo(rig.driver);
}

TEST(FrozenBridge, CommandsRelayedToTheServiceEndTheRunAndItConnectsAnew) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    rig.plugIn(bridge.path());
    ChildProcess& helper = rig.service();
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    ASSERT_TRUE(holding) << state.dump() << rig.story();
    const auto baseline = descriptors(helper.pid());
    const std::uint32_t token = bridge.streaming();

    bridge.freeze();
    auto client = std::make_unique<RelayClient>(rig.state.file("console.sock"), 200ms);
    ASSERT_TRUE(client->connected());
    const std::string answers = manyAnswers();
    client->flood(answers, answers.size());

    rig.expectPublished(State::searching, overflow);
    expectNothingHeld(rig.driver);
    client.reset();
    bridge.freeze(false);
    // What piled up reaches the bridge once it runs again; the service connects anew.
    ASSERT_TRUE(waitForStatus(runningOn(bridge.path()))) << rig.story();
    EXPECT_NE(bridge.streaming(), token);
    expectDescriptorsBackTo(helper.pid(), baseline);
    rig.stopService();
}

TEST(Faults, ABridgeInventingKindsWithoutEndKeepsTheStatusAnswerBounded) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ASSERT_TRUE(rig.serviceRunningOn(bridge));
    ChildProcess& helper = *rig.helper;
    // Far more kinds than a status has, and far more text than a relay client is kept for.
    for (int i = 0; i < 5000; ++i) bridge.say("EVT kind" + std::to_string(i) + " value=" + std::string(20, 'v'));
    bridge.say("EVT last-of-the-flood");
    std::this_thread::sleep_for(1500ms);

    RelayClient client(rig.state.file("console.sock"), 100ms);
    ASSERT_TRUE(client.connected());
    for (int round = 0; round < 2; ++round) {
        client.send("s");  // reports arrive every 100 ms, so the cache answers
        auto answer = client.collectFor(700ms);
        ASSERT_FALSE(answer.empty()) << rig.story();
        EXPECT_LE(answer.size(), BridgeStatusCache::kindLimit);
        EXPECT_EQ(answer.front(), "EVT capabilities version=2 combined=1");
        EXPECT_TRUE(std::any_of(answer.begin(), answer.end(), [](const auto& l) { return startsWith(l, "EVT kind"); }));
    }
    EXPECT_TRUE(helper.lines(ChildProcess::Stream::err).empty()) << rig.story();
    rig.stopService();
}

} // namespace
