// Faults injected end to end: the real helper, in the foreground and as the service, against
// the virtual driver and a bridge on a pseudo-terminal that hangs up or falls silent at a
// chosen moment, a driver that fails or restarts, a console someone else holds, a state
// directory nobody can write, a hold that flickers, relay clients that misbehave, and stop
// signals in every phase. After each one: how the helper ended or came back, what it said,
// that the driver holds nothing, that no descriptor was left behind, and that the status file
// tells the truth.
#include "CorvaneInput/HelperStatus.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/ScriptedBridge.h"
#include "support/TemporaryStateDirectory.h"
#include "support/VirtualDriver.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using State = HelperStatus::State;

namespace {

const std::string helperProgram = CORVANE_BINARY_DIR "/CorvaneInput";
const std::string setupProgram = CORVANE_BINARY_DIR "/tools/setup-app/corvane-setup";

// The driver's watchdog waits 5 s, far beyond the waits below, so a device found released
// soon after a fault was released by the helper.
const std::vector<std::string> slowWatchdog = {"--multitouch-delay", "50", "--watchdog-ms", "5000"};
// The driver as shipped, for the cases where only its watchdog can let go.
const std::vector<std::string> shippedWatchdog = {"--multitouch-delay", "50"};

// Trackpad: a finger resting, and lifted. Mouse: still, and clicking.
const std::string trackpadHeld = "2 49 000000000080140a1e280100";
const std::string trackpadLifted = "2 49 000000000000000000000001";
const std::string mouseStill = "3 18 00000000000000";
const std::string mouseClick = "3 18 01000000000000";

// Both devices arm, then a finger rests and the mouse button stays down most of the time;
// the lifts now and then arm them again after a stream was interrupted.
ScriptedBridge::Options holdingScript() {
    ScriptedBridge::Options options;
    options.reports = {trackpadLifted, mouseStill, trackpadHeld, mouseClick, trackpadHeld,
                       mouseClick,     trackpadHeld, mouseClick, trackpadHeld, mouseClick};
    options.repeatReports = true;
    return options;
}

// Reports keep flowing, so that the driver hears from the helper all the time.
ScriptedBridge::Options flowingScript() {
    ScriptedBridge::Options options;
    options.reports = {trackpadLifted, mouseStill, trackpadHeld, mouseClick, trackpadHeld, mouseClick};
    options.repeatReports = true;
    return options;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool isInputOff(const std::string& line) { return startsWith(line, "input off "); }

// ---------------------------------------------------------------------------------------------
// The driver's view.

std::int64_t watchdogReleases(const json& state) {
    return state["trackpad"]["watchdogReleases"].get<std::int64_t>() +
           state["mouse"]["watchdogReleases"].get<std::int64_t>();
}

// Nothing held, and (unless the watchdog was expected to step in) no release that the
// watchdog had to do: the helper let go itself.
void expectNothingHeld(VirtualDriver& driver, bool byWatchdog = false,
                       const std::function<bool(const json&)>& also = [](const json&) { return true; }) {
    auto [released, state] =
        waitForDriver(driver, [&](const json& s) { return nothingHeld(s) && also(s); }, byWatchdog ? 3s : 1s);
    EXPECT_TRUE(released) << state.dump();
    if (!byWatchdog) {
        EXPECT_EQ(watchdogReleases(state), 0) << state.dump();
    }
}

// After the helper has gone: nothing held and no user client left open.
void expectDriverLetGo(VirtualDriver& driver, bool byWatchdog = false) {
    expectNothingHeld(driver, byWatchdog, [](const json& s) { return s["openClients"] == 0; });
}

// ---------------------------------------------------------------------------------------------
// The status file, as the setup app reads it.

auto inState(State state, const std::string& detail) {
    return [state, detail](const HelperStatus& s) { return s.state == state && startsWith(s.detail, detail); };
}

// ---------------------------------------------------------------------------------------------
// The helper's descriptors.

std::vector<std::string> descriptors(pid_t pid) {
    std::vector<std::string> open;
    std::error_code error;
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        std::error_code ignored;
        open.push_back(entry.path().filename().string() + " -> " +
                       std::filesystem::read_symlink(entry.path(), ignored).string());
    }
    return open;
}

std::string listed(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// Waits until the helper has `expected` descriptors open again; a leak never gets there.
void expectDescriptorsBackTo(pid_t pid, const std::vector<std::string>& baseline) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::vector<std::string> now;
    do {
        now = descriptors(pid);
        if (now.size() == baseline.size()) return;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "descriptors before:\n" << listed(baseline) << "after:\n" << listed(now);
}

// ---------------------------------------------------------------------------------------------
// One rig: a state directory, the virtual driver and the helper.

class Rig {
public:
    explicit Rig(const std::vector<std::string>& driverArguments = slowWatchdog) : driver(driverArguments) {}

    ChildProcess& foreground(const std::string& port) {
        helper = std::make_unique<ChildProcess>(helperProgram, std::vector<std::string>{"--port", port});
        return *helper;
    }
    ChildProcess& service() {
        helper = std::make_unique<ChildProcess>(helperProgram, std::vector<std::string>{"--service"});
        return *helper;
    }

    // Publishes a console as a connected bridge; its registry id.
    std::uint64_t plugIn(const std::string& path) {
        json answer = json::parse(
            driver.request(R"({"op":"sim.addSerial","path":")" + path + R"(","vendor":1452,"product":801})"));
        EXPECT_EQ(answer["result"], 0) << answer.dump();
        return answer.value("id", std::uint64_t{0});
    }
    void unplug(std::uint64_t id) {
        driver.request(R"({"op":"sim.removeSerial","id":)" + std::to_string(id) + "}");
    }
    void fault(const std::string& fields) {
        json answer = json::parse(driver.request(R"({"op":"sim.fault",)" + fields + "}"));
        ASSERT_EQ(answer["result"], 0) << answer.dump();
    }

    // The setup app holds the console: this test process is the live holder.
    void takeHold() { writeText(state.file("console-hold"), std::to_string(getpid())); }
    void releaseHold() { std::filesystem::remove(state.file("console-hold")); }

    std::string out() { return helper->text(ChildProcess::Stream::out); }
    std::string err() { return helper->text(ChildProcess::Stream::err); }
    std::string story() { return "status: " + lastStatus() + "\nstdout:\n" + out() + "\nstderr:\n" + err(); }

    // A foreground run that ended: its status, its last error line (none when `error` is
    // empty) and the clean-up's last word.
    void expectEnded(int code, const std::string& error, bool cleanUpFailed = false) {
        auto status = helper->waitForExit(12s);
        EXPECT_EQ(status.code, code) << story();
        const auto& errors = helper->lines(ChildProcess::Stream::err);
        if (error.empty()) {
            EXPECT_TRUE(errors.empty()) << story();
        } else {
            EXPECT_TRUE(!errors.empty() && errors.back() == error) << story();
        }
        EXPECT_TRUE(helper->waitForStdout(cleanUpFailed
                                              ? "Helper stopped; the driver's watchdog releases anything still held."
                                              : "Helper stopped; nothing is held.",
                                          0ms))
            << story();
    }

    // A line printed on standard output so far; an empty one is not asked for.
    void expectPrinted(const std::string& line) {
        if (line.empty()) return;
        const auto& printed = helper->lines(ChildProcess::Stream::out);
        EXPECT_NE(std::find(printed.begin(), printed.end(), line), printed.end()) << story();
    }

    // The service publishes `state` with a detail starting with `detail`, and prints it once
    // as a retry line.
    void expectPublished(State published, const std::string& detail) {
        auto status = waitForStatus(inState(published, detail));
        ASSERT_TRUE(status) << "waiting for " << HelperStatus::stateName(published) << " " << detail << "\n"
                            << story();
        EXPECT_EQ(status->pid, helper->pid());
        EXPECT_FALSE(status->port);  // only a running helper names its console
        EXPECT_TRUE(helper->waitForLine(ChildProcess::Stream::err, [&](const std::string& line) {
            return startsWith(line, "CorvaneInput: " + detail) && line.ends_with("; trying again.");
        }, 2s)) << story();
    }

    // SIGTERM ends the service with status 0; its status file and relay socket go with it.
    void stopService() {
        helper->sendSignal(SIGTERM);
        auto status = helper->waitForExit(5s);
        EXPECT_EQ(status.code, 0) << story();
        EXPECT_FALSE(std::filesystem::exists(HelperStatus::url())) << lastStatus();
        EXPECT_FALSE(std::filesystem::exists(state.file("console.sock")));
        expectDriverLetGo(driver);
    }

    TemporaryStateDirectory state;
    VirtualDriver driver;
    std::unique_ptr<ChildProcess> helper;
};

enum class Mode { foreground, service };
std::string modeName(Mode mode) { return mode == Mode::service ? "Service" : "Foreground"; }

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<std::tuple<Case, Mode>>& info) {
    return std::string(std::get<0>(info.param).name) + modeName(std::get<1>(info.param));
}

// ---------------------------------------------------------------------------------------------
// The bridge hangs up or falls silent, in each phase of a run.

enum class Phase { beforeCapability, streaming, cleanUp };
enum class BridgeFault { hangUp, silence, stall };

struct BridgeCase {
    const char* name;
    Phase phase;
    BridgeFault fault;
    std::string description;  // the error that ends the run; empty: none
    std::string printed = "";  // a line the run prints on the way; empty: none asked for
};

void PrintTo(const BridgeCase& c, std::ostream* out) { *out << c.name; }

class BridgeFaults : public ::testing::TestWithParam<std::tuple<BridgeCase, Mode>> {};

void arm(ScriptedBridge& bridge, const BridgeCase& c) {
    if (c.fault == BridgeFault::silence) bridge.silence();
    if (c.fault == BridgeFault::hangUp) bridge.hangUpOn([](const std::string& line) { return line == "s"; });
}

TEST_P(BridgeFaults, EndOrRecoverAndLeaveNothingBehind) {
    const auto& [c, mode] = GetParam();
    Rig rig;
    auto bridge = std::make_unique<ScriptedBridge>(holdingScript());
    std::uint64_t plugged = rig.plugIn(bridge->path());

    if (mode == Mode::foreground) {
        if (c.phase == Phase::beforeCapability) arm(*bridge, c);
        ChildProcess& helper = rig.foreground(bridge->path());
        if (c.phase != Phase::beforeCapability) {
            auto [holding, state] = waitForDriver(rig.driver, bothHeld);
            ASSERT_TRUE(holding) << state.dump() << rig.story();
        }
        if (c.phase == Phase::streaming) {
            if (c.fault == BridgeFault::hangUp) bridge->hangUp();
            if (c.fault != BridgeFault::hangUp) bridge->silence();
            if (c.fault == BridgeFault::stall) {
                ASSERT_TRUE(helper.waitForStdout("Input paused: the Pico's heartbeat expired.", 3s)) << rig.story();
                expectNothingHeld(rig.driver);  // the helper itself let go
                bridge->silence(false);
                ASSERT_TRUE(helper.waitForStdout("Combined input ready.", 3s)) << rig.story();
                helper.writeStdin("quit\n");
            }
        }
        if (c.phase == Phase::cleanUp) {
            bridge->hangUpOn(isInputOff);
            helper.writeStdin("quit\n");
        }
        rig.expectEnded(c.description.empty() ? 0 : 1, c.description.empty() ? "" : "CorvaneInput: " + c.description);
        rig.expectPrinted(c.printed);
        // However the run ended, the bridge was told to stop input, unless it had already hung up.
        if (c.fault != BridgeFault::hangUp) {
            EXPECT_TRUE(bridge->waitFor(isInputOff, 2s));
        }
        expectDriverLetGo(rig.driver);
        return;
    }

    // The service: a healthy run first, for the descriptors it keeps while running.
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
        arm(*bridge, c);
        plugged = rig.plugIn(bridge->path());
        break;
    case Phase::streaming:
        if (c.fault == BridgeFault::hangUp) bridge->hangUp();
        if (c.fault != BridgeFault::hangUp) bridge->silence();
        break;
    case Phase::cleanUp:
        bridge->hangUpOn(isInputOff);
        rig.takeHold();
        break;
    }

    if (c.fault == BridgeFault::stall) {
        ASSERT_TRUE(helper.waitForStdout("Input paused: the Pico's heartbeat expired.", 3s)) << rig.story();
        expectNothingHeld(rig.driver);
        bridge->silence(false);
        ASSERT_TRUE(helper.waitForStdout("Combined input ready.", 3s)) << rig.story();
        // Never published anything else: the run went on.
        EXPECT_TRUE(helper.lines(ChildProcess::Stream::err).empty()) << rig.story();
        EXPECT_TRUE(waitForStatus(runningOn(bridge->path()), 0ms)) << rig.story();
    } else if (c.phase == Phase::cleanUp) {
        rig.expectPublished(State::yielded, "The setup app is using the bridge.");
        EXPECT_TRUE(bridge->hungUp());
        expectNothingHeld(rig.driver);
        rig.releaseHold();
    } else {
        rig.expectPublished(State::searching, c.description);
        expectNothingHeld(rig.driver);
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
    Cases, BridgeFaults,
    ::testing::Combine(
        ::testing::Values(
            BridgeCase{"HangsUpBeforeCapability", Phase::beforeCapability, BridgeFault::hangUp,
                       "Pico console disconnected."},
            BridgeCase{"SilentBeforeCapability", Phase::beforeCapability, BridgeFault::silence,
                       "No combined-input capability received from the Pico."},
            BridgeCase{"HangsUpWhileStreaming", Phase::streaming, BridgeFault::hangUp, "Pico console disconnected."},
            // The heartbeat lets go after 750 ms; the run ends 5 s after the last ready record.
            BridgeCase{"SilentWhileStreaming", Phase::streaming, BridgeFault::silence, "The bridge stopped answering.",
                       "Input paused: the Pico's heartbeat expired."},
            BridgeCase{"StallsWhileStreaming", Phase::streaming, BridgeFault::stall, ""},
            BridgeCase{"HangsUpDuringCleanUp", Phase::cleanUp, BridgeFault::hangUp, ""}),
        ::testing::Values(Mode::foreground, Mode::service)),
    caseName<BridgeCase>);

} // namespace
