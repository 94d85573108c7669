// The helper stopped with SIGSTOP while a finger is held, and continued: the bridge was fine
// all along, so the run goes on, forwards again at once and holds nothing it should not. The
// same loop with a clock that leaps (tests/e2e_runtime_test.cpp) covers the same pauses without
// waiting for them.
#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/BridgeSimulator.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/TemporaryStateDirectory.h"
#include "support/VirtualDriver.h"

#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <thread>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::int64_t count(const json& state, const char* device, const char* counter) {
    return state[device][counter].get<std::int64_t>();
}
std::int64_t frames(const json& state) { return count(state, "trackpad", "frames") + count(state, "mouse", "frames"); }

struct Pause {
    const char* name;
    bool service;
    std::chrono::seconds length;
};

void PrintTo(const Pause& pause, std::ostream* out) { *out << pause.name; }

class SuspendedHelper : public ::testing::TestWithParam<Pause> {};

TEST_P(SuspendedHelper, IsNotASilentBridge) {
    const Pause& c = GetParam();
    TemporaryStateDirectory state;
    // The driver as shipped: its watchdog lets go while the helper cannot.
    VirtualDriver driver({"--multitouch-delay", "50"});
    // Every 20th report (every 200 ms) holds nothing, so the devices arm again after the stream
    // the pause ended is renewed.
    BridgeSimulator bridge(
        {"--publish-socket", driver.socket(), "--trace", writeHoldingTrace(state.file("holding.trace"), 120, 20)});
    ChildProcess helper(helperProgram, c.service ? std::vector<std::string>{"--service"}
                                                 : std::vector<std::string>{"--port", bridge.path()});
    ASSERT_TRUE(helper.waitForStdout("Helper started; reports go to the Corvane driver"))
        << helper.text(ChildProcess::Stream::err);
    if (c.service) {
        ASSERT_TRUE(waitForStatus(runningOn(bridge.path()))) << lastStatus();
    }
    auto [holding, before] = waitForDriver(driver, bothHeld);
    ASSERT_TRUE(holding) << before.dump() << "\n" << helper.text(ChildProcess::Stream::out);

    // Streams that became ready so far; a loaded machine may already have renewed one.
    auto readyStreams = [&] {
        const auto& lines = helper.lines(ChildProcess::Stream::out);
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.starts_with("Combined input ready."); });
    };
    const auto readyBefore = readyStreams();
    helper.sendSignal(SIGSTOP);
    std::this_thread::sleep_for(c.length);
    const json paused = driverState(driver);
    EXPECT_TRUE(nothingHeld(paused)) << paused.dump();
    helper.sendSignal(SIGCONT);
    const auto continued = std::chrono::steady_clock::now();

    // Forwarding again within a second: the renewed stream's first frames. It takes tens of
    // milliseconds even on a loaded machine; the wait is longer so that late and never differ.
    auto [forwarding, after] =
        waitForDriver(driver, [&](const json& s) { return frames(s) > frames(paused); }, 2s);
    EXPECT_TRUE(forwarding) << after.dump() << "\n" << helper.text(ChildProcess::Stream::out);
    EXPECT_LT(std::chrono::steady_clock::now() - continued, 1s);
    // The pause renews the stream once on the way back to forwarding. Later renewals are the
    // load's (a sanitizer build on a busy machine renews now and then), not the pause's.
    const auto readyOnReturn = readyStreams() - readyBefore;
    EXPECT_LE(readyOnReturn, 1) << helper.text(ChildProcess::Stream::out);
    // Well past the five seconds a silent bridge is given, counted from the pause.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(helper.exited()) << helper.text(ChildProcess::Stream::err);
    if (c.service) {
        auto status = waitForStatus(runningOn(bridge.path()), 1s);
        ASSERT_TRUE(status) << lastStatus();
        EXPECT_EQ(status->pid, helper.pid());
    }

    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(5s).code, 0) << helper.text(ChildProcess::Stream::err);
    const std::string out = helper.text(ChildProcess::Stream::out), err = helper.text(ChildProcess::Stream::err);
    EXPECT_EQ(out.find("stopped answering"), std::string::npos) << out;
    EXPECT_EQ(err.find("stopped answering"), std::string::npos) << err;
    // One run from start to end, whose stream the pause renewed: a stream became ready after it.
    std::vector<std::string> finals;
    for (const auto& line : helper.lines(ChildProcess::Stream::out))
        if (line.rfind("Final reports: ", 0) == 0) finals.push_back(line);
    ASSERT_EQ(finals.size(), 1u) << out;
    EXPECT_GE(readyStreams() - readyBefore, 1) << out;
    EXPECT_TRUE(helper.waitForStdout("Helper stopped; nothing is held.", 0ms)) << out;
    const json ended = driverState(driver);
    EXPECT_TRUE(nothingHeld(ended)) << ended.dump();
}

INSTANTIATE_TEST_SUITE_P(Modes, SuspendedHelper,
                         ::testing::Values(Pause{"Foreground10s", false, 10s}, Pause{"Service10s", true, 10s},
                                           Pause{"Foreground30s", false, 30s}, Pause{"Service30s", true, 30s}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
