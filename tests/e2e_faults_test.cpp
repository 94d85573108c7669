// Faults injected end to end: the real helper, in the foreground and as the service, against
// the virtual driver and a bridge on a pseudo-terminal that hangs up or falls silent at a
// chosen moment, a driver that fails or restarts, a console someone else holds, a state
// directory nobody can write, a hold that flickers, relay clients that misbehave, and stop
// signals in every phase. After each one: how the helper ended or came back, what it said,
// that the driver holds nothing, that no descriptor was left behind, and that the status file
// tells the truth.
#include "CorvaneInput/coordination/BridgeStatusCache.h"
#include "CorvaneInput/coordination/ConsoleRelay.h"
#include "CorvaneInput/coordination/HelperStatus.h"
#include "CorvaneInput/platform/Platform.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/RelayClient.h"
#include "support/ScriptedBridge.h"
#include "support/TemporaryStateDirectory.h"
#include "support/VirtualDriver.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#if __has_include(<linux/fs.h>)
#include <linux/fs.h>  // the immutable flag for an unwritable state directory
#endif
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using State = HelperStatus::State;

namespace {

const std::string setupProgram = CORVANE_BINARY_DIR "/tools/setup-app/corvane-setup";

// The driver's watchdog waits 5 s, far beyond the waits below, so a device found released
// soon after a fault was released by the helper.
const std::vector<std::string> slowWatchdog = {"--multitouch-delay", "50", "--watchdog-ms", "5000"};

// Trackpad: a finger resting, and lifted. Mouse: still, and clicking.
const std::string trackpadHeld = "2 49 000000000080140a1e280100";
const std::string trackpadLifted = "2 49 000000000000000000000001";
const std::string mouseStill = "3 18 00000000000000";
const std::string mouseClick = "3 18 01000000000000";

// Both devices arm, then a finger rests and the mouse button stays down most of the time;
// the lifts now and then arm them again after a stream was interrupted. A report goes to the
// driver every 100 ms, so a failing or restarted driver shows at once.
ScriptedBridge::Options holdingScript() {
    ScriptedBridge::Options options;
    options.reports = {trackpadLifted, mouseStill, trackpadHeld, mouseClick, trackpadHeld,
                       mouseClick,     trackpadHeld, mouseClick, trackpadHeld, mouseClick};
    options.repeatReports = true;
    return options;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// These tests watch the helper from outside through /proc: its descriptors, children, state,
// processor time and file flags. Where there is no /proc (macOS) they are skipped; the unit
// tests and the other end-to-end tests run there.
class ProcFilesystem : public ::testing::Environment {
    void SetUp() override {
        if (!std::filesystem::exists("/proc/self/fd"))
            GTEST_SKIP() << "The fault tests read /proc, which this system does not have.";
    }
};
const ::testing::Environment* const procFilesystem = ::testing::AddGlobalTestEnvironment(new ProcFilesystem);

// Whether `condition` holds within `timeout`, looking every 10 ms.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 2s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}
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

// Waits until the helper has `count` descriptors open; the last listing read.
std::pair<bool, std::vector<std::string>> waitForDescriptors(pid_t pid, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::vector<std::string> now;
    do {
        now = descriptors(pid);
        if (now.size() == count) return {true, now};
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return {false, now};
}

// The helper's child processes (the console's ownership probe while it runs), zombies included.
std::string children(pid_t pid) {
    return readText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
}

// The helper gets back to the descriptors it had, with no child process left behind; a leak
// never does.
void expectDescriptorsBackTo(pid_t pid, const std::vector<std::string>& baseline) {
    auto [back, now] = waitForDescriptors(pid, baseline.size());
    EXPECT_TRUE(back) << "descriptors before:\n" << listed(baseline) << "after:\n" << listed(now);
    EXPECT_TRUE(eventually([&] { return children(pid).empty(); })) << "children: " << children(pid);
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
    ChildProcess& service(const std::map<std::string, std::string>& environment = {}) {
        helper = std::make_unique<ChildProcess>(helperProgram, std::vector<std::string>{"--service"}, environment);
        return *helper;
    }

    // The start most service faults share: `bridge` plugged in and the service running on it.
    ::testing::AssertionResult serviceRunningOn(const ScriptedBridge& bridge) {
        plugIn(bridge.path());
        service();
        if (waitForStatus(runningOn(bridge.path()))) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the service never ran on " << bridge.path() << "\n" << story();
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

    // A foreground run that ended: its status, its last error line (starting with `error`;
    // none at all when that is empty) and the clean-up's last word, if the run got that far.
    enum class Stop { nothingHeld, watchdogReleases, neverStarted };
    void expectEnded(int code, const std::string& error, Stop stop = Stop::nothingHeld) {
        auto status = helper->waitForExit(12s);
        EXPECT_EQ(status.code, code) << story();
        // Only the service publishes its state.
        EXPECT_FALSE(std::filesystem::exists(HelperStatus::url()));
        const auto& errors = helper->lines(ChildProcess::Stream::err);
        if (error.empty()) {
            EXPECT_TRUE(errors.empty()) << story();
        } else {
            EXPECT_TRUE(!errors.empty() && startsWith(errors.back(), error)) << story();
        }
        const auto& printed = helper->lines(ChildProcess::Stream::out);
        auto stopped = std::find_if(printed.begin(), printed.end(),
                                    [](const std::string& line) { return startsWith(line, "Helper stopped; "); });
        switch (stop) {
        case Stop::nothingHeld:
            EXPECT_TRUE(stopped != printed.end() && *stopped == "Helper stopped; nothing is held.") << story();
            break;
        case Stop::watchdogReleases:
            EXPECT_TRUE(stopped != printed.end() &&
                        *stopped == "Helper stopped; the driver's watchdog releases anything still held.")
                << story();
            break;
        case Stop::neverStarted: EXPECT_TRUE(printed.empty()) << story(); break;
        }
    }

    // A line that begins with `text` was written to `stream` at some time so far.
    void expectLogged(ChildProcess::Stream stream, const std::string& text) {
        const auto& lines = helper->lines(stream);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return startsWith(line, text); }))
            << "no line beginning with " << text << "\n" << story();
    }
    // A line printed on standard output so far; an empty one is not asked for.
    void expectPrinted(const std::string& line) {
        if (!line.empty()) expectLogged(ChildProcess::Stream::out, line);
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
    // `watchdogActed`: the driver's watchdog had to let go of something earlier in the test.
    void stopService(bool watchdogActed = false) {
        helper->sendSignal(SIGTERM);
        auto status = helper->waitForExit(5s);
        EXPECT_EQ(status.code, 0) << story();
        EXPECT_FALSE(std::filesystem::exists(HelperStatus::url())) << lastStatus();
        EXPECT_FALSE(std::filesystem::exists(state.file("console.sock")));
        expectDriverLetGo(driver, watchdogActed);
    }

    TemporaryStateDirectory state;
    VirtualDriver driver;
    std::unique_ptr<ChildProcess> helper;
};

enum class Mode { foreground, service };
std::string modeName(Mode mode) { return mode == Mode::service ? "Service" : "Foreground"; }
void PrintTo(Mode mode, std::ostream* out) { *out << modeName(mode); }

// Every table's case carries its name, for gtest's messages and the test names.
template <typename Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

template <typename Case>
std::string caseAndModeName(const ::testing::TestParamInfo<std::tuple<Case, Mode>>& info) {
    return std::string(std::get<0>(info.param).name) + modeName(std::get<1>(info.param));
}

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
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
        // The clean-up's last line made the bridge hang up.
        EXPECT_TRUE(eventually([&] { return bridge->hungUp(); }));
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
    Faults, BridgeFaults,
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
    caseAndModeName<BridgeCase>);

// ---------------------------------------------------------------------------------------------
// The bridge hangs while commands for it pile up: the console's write backlog overflows and
// the clean-up's last line cannot go out either; the run must end all the same.

class FrozenBridge : public ::testing::TestWithParam<Mode> {};

TEST_P(FrozenBridge, CommandsPilingUpEndTheRunWithoutHangingTheCleanUp) {
    const bool service = GetParam() == Mode::service;
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    rig.plugIn(bridge.path());
    ChildProcess& helper = service ? rig.service() : rig.foreground(bridge.path());
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    ASSERT_TRUE(holding) << state.dump() << rig.story();
    const auto baseline = descriptors(helper.pid());
    const std::uint32_t token = bridge.streaming();

    bridge.freeze();
    // Prompt answers, typed by the user or sent by the setup app, each one a line for the bridge.
    std::string answers;
    for (int i = 0; i < 100000; ++i) answers += "y\n";
    std::unique_ptr<RelayClient> client;
    if (service) {
        client = std::make_unique<RelayClient>(rig.state.file("console.sock"), 200ms);
        ASSERT_TRUE(client->connected());
        client->flood(answers, answers.size());
    } else {
        helper.writeStdin(answers);
    }

    const std::string overflow = "Console write backlog exceeded its limit.";
    if (!service) {
        rig.expectEnded(1, "CorvaneInput: " + overflow);
        expectDriverLetGo(rig.driver);
        return;
    }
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

INSTANTIATE_TEST_SUITE_P(Faults, FrozenBridge, ::testing::Values(Mode::foreground, Mode::service),
                         [](const auto& info) { return modeName(info.param); });

// ---------------------------------------------------------------------------------------------
// The driver fails an open, a command or a reset, or restarts under the helper.

enum class When { atStart, streaming, cleanUp };

struct DriverCase {
    const char* name;
    When when;
    std::string fault;        // sim.fault fields; "restart": the driver unloads and loads again;
                              // "crash": its process dies and starts again, knowing no bridge
    std::string clear;        // sim.fault fields that end the fault; empty: it ends by itself
    std::string description;  // how the error that ends the run begins
    State published;          // what the service publishes then
    const char* leftHeld = "";  // the device a failed clean-up leaves to the driver's watchdog
};

class DriverFaults : public ::testing::TestWithParam<std::tuple<DriverCase, Mode>> {};

const std::string generalError = "IOReturn 0xe00002bc (-536870212): ";

// The device the helper could not release is let go by the driver's watchdog, the other one
// by the helper.
void expectReleasedByWatchdog(VirtualDriver& driver, const std::string& device) {
    auto [released, state] = waitForDriver(driver, nothingHeld);
    ASSERT_TRUE(released) << state.dump();
    for (const char* each : {"trackpad", "mouse"}) {
        EXPECT_EQ(state[each]["watchdogReleases"], each == device ? 1 : 0) << each << " " << state.dump();
    }
}

void inject(Rig& rig, const DriverCase& c) {
    if (c.fault == "restart") {
        rig.driver.request(R"({"op":"sim.restart"})");
    } else if (c.fault == "crash") {
        rig.driver.crashAndRestart(slowWatchdog);
    } else {
        rig.fault(c.fault);
    }
}

TEST_P(DriverFaults, EndOrRecoverAndLeaveNothingBehind) {
    const auto& [c, mode] = GetParam();
    // Only the driver's own watchdog can let go of what a failed reset left held; it waits
    // long enough here that nothing is released before the clean-up.
    Rig rig(c.when == When::cleanUp ? std::vector<std::string>{"--multitouch-delay", "50", "--watchdog-ms", "3000"}
                                    : slowWatchdog);
    // Reports keep coming while streaming, so a failure or restart shows at once; before a
    // clean-up they stop, so that nothing but the clean-up meets the fault.
    ScriptedBridge::Options script = holdingScript();
    if (c.when == When::cleanUp) script = {.reports = {trackpadLifted, mouseStill, trackpadHeld, mouseClick}};
    ScriptedBridge bridge(script);
    rig.plugIn(bridge.path());
    if (c.when == When::atStart) inject(rig, c);
    const bool service = mode == Mode::service;
    ChildProcess& helper = service ? rig.service() : rig.foreground(bridge.path());

    std::vector<std::string> baseline;
    if (c.when != When::atStart) {
        if (service) {
            ASSERT_TRUE(waitForStatus(runningOn(bridge.path()))) << rig.story();
        }
        auto [holding, state] = waitForDriver(rig.driver, bothHeld);
        ASSERT_TRUE(holding) << state.dump() << rig.story();
        if (c.when == When::cleanUp) {
            // Every report has been forwarded; the devices hear nothing more until the end.
            ASSERT_TRUE(eventually([&] { return bridge.reportsSent() == 4; }));
        }
        baseline = descriptors(helper.pid());
        inject(rig, c);
    }

    if (!service) {
        if (c.when == When::cleanUp) {
            helper.writeStdin("quit\n");
            rig.expectEnded(0, "Driver cleanup failed: " + c.description, Rig::Stop::watchdogReleases);
            expectReleasedByWatchdog(rig.driver, c.leftHeld);
            expectDriverLetGo(rig.driver, true);
            return;
        }
        // A restarted driver has forgotten the helper's connections, so the clean-up's
        // releases fail as well; it has forgotten what was held, too.
        rig.expectEnded(1, "CorvaneInput: " + c.description,
                        c.when == When::atStart                        ? Rig::Stop::neverStarted
                        : c.fault == "restart" || c.fault == "crash" ? Rig::Stop::watchdogReleases
                                                                       : Rig::Stop::nothingHeld);
        expectDriverLetGo(rig.driver);
        return;
    }

    if (c.when == When::cleanUp) {
        rig.takeHold();
        rig.expectPublished(State::yielded, "The setup app is using the bridge.");
        rig.expectLogged(ChildProcess::Stream::err, "Driver cleanup failed: " + c.description);
        expectReleasedByWatchdog(rig.driver, c.leftHeld);
        rig.releaseHold();
    } else {
        rig.expectPublished(c.published, c.description);
        expectNothingHeld(rig.driver);
    }
    if (c.when == When::atStart && !c.clear.empty()) {
        // Attempt after attempt fails the same way and keeps nothing open.
        const auto failing = descriptors(helper.pid());
        for (int retry = 0; retry < 2; ++retry) {
            EXPECT_TRUE(helper.waitForStderr(c.description, 3s)) << rig.story();
        }
        expectDescriptorsBackTo(helper.pid(), failing);
    }
    if (!c.clear.empty()) rig.fault(c.clear);
    if (c.fault == "crash") {
        // The bridge's serial entry went with the old process: nothing to connect to.
        EXPECT_TRUE(waitForStatus(inState(State::searching, "No bridge is connected to this Mac."))) << rig.story();
        rig.plugIn(bridge.path());
    }
    ASSERT_TRUE(waitForStatus(runningOn(bridge.path()))) << rig.story();
    if (!baseline.empty()) expectDescriptorsBackTo(helper.pid(), baseline);
    rig.stopService(c.when == When::cleanUp);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DriverFaults,
    ::testing::Combine(
        ::testing::Values(
            DriverCase{"OpenRefused", When::atStart, R"("open":"kIOReturnNotPermitted")", R"("open":0)",
                       "macOS refused the helper's connection to the driver: this copy of Corvane is not signed to use "
                       "it",
                       State::refused},
            DriverCase{"OpenFails", When::atStart, R"("open":"kIOReturnBusy")", R"("open":0)",
                       "IOServiceOpen(CorvaneInputControl) failed: IOReturn 0xe00002d5 (-536870187): ", State::noDriver},
            DriverCase{"NeutralCommandFails", When::atStart,
                       R"("call":{"selector":0,"result":"kIOReturnError","times":1})", "",
                       "Driver command 0xfe for the trackpad failed: " + generalError, State::noDriver},
            DriverCase{"TrackpadCommandFails", When::streaming,
                       R"("call":{"selector":0,"result":"kIOReturnError","times":1})", "",
                       "Driver command 0xfc for the trackpad failed: " + generalError, State::noDriver},
            DriverCase{"MouseCommandFails", When::streaming,
                       R"("call":{"selector":1,"result":"kIOReturnError","times":1})", "",
                       "Driver command 0xfc for the mouse failed: " + generalError, State::noDriver},
            DriverCase{"DriverRestarts", When::streaming, "restart", "", "Driver command 0xfc for the ",
                       State::noDriver},
            DriverCase{"DriverProcessRestarts", When::streaming, "crash", "", "Driver command 0xfc for the ",
                       State::noDriver},
            DriverCase{"TrackpadResetFails", When::cleanUp, R"("call":{"selector":0,"result":"kIOReturnError"})",
                       R"("call":{"selector":0,"result":0})",
                       "Driver command 0xfc for the trackpad failed: " + generalError, State::yielded, "trackpad"},
            DriverCase{"MouseResetFails", When::cleanUp, R"("call":{"selector":1,"result":"kIOReturnError"})",
                       R"("call":{"selector":1,"result":0})",
                       "Driver command 0xfe for the mouse failed: " + generalError, State::yielded, "mouse"}),
        ::testing::Values(Mode::foreground, Mode::service)),
    caseAndModeName<DriverCase>);

// ---------------------------------------------------------------------------------------------
// Another process has the console: it locked it, or merely has it open.

enum class Holder { lock, exclusive, open };

struct ConsoleCase {
    const char* name;
    Holder holder;
    std::string description;
};

// The console, opened by this test process as another program would.
class ConsoleOwner {
public:
    ConsoleOwner(const std::string& path, Holder holder) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0 && holder == Holder::lock && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0 && holder == Holder::exclusive) {
            if (ioctl(fd_, TIOCEXCL) == 0) {
                exclusive_ = true;
            } else {
                close(fd_);
                fd_ = -1;
            }
        }
    }
    ~ConsoleOwner() { letGo(); }
    ConsoleOwner(const ConsoleOwner&) = delete;
    ConsoleOwner& operator=(const ConsoleOwner&) = delete;
    bool owns() const { return fd_ >= 0; }
    void letGo() {
        // The exclusive mode belongs to the terminal, not to this descriptor.
        if (exclusive_) ioctl(fd_, TIOCNXCL);
        exclusive_ = false;
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool exclusive_ = false;
};

class ConsoleHeldElsewhere : public ::testing::TestWithParam<std::tuple<ConsoleCase, Mode>> {};

TEST_P(ConsoleHeldElsewhere, IsReportedAsBusyAndTakenOnceFree) {
    const auto& [c, mode] = GetParam();
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    rig.plugIn(bridge.path());
    ConsoleOwner owner(bridge.path(), c.holder);
    ASSERT_TRUE(owner.owns());
    std::string description = c.description;
    if (c.holder == Holder::exclusive && geteuid() != 0) {
        // Only root may open a terminal in exclusive use; anyone else is refused at the open,
        // and that console is just as busy.
        description = std::string("Cannot open console: ") + std::strerror(EBUSY);
    }

    if (mode == Mode::foreground) {
        rig.foreground(bridge.path());
        // Where lsof named the owner (this test's process), a line of its own says who it is.
        const bool named = description == "Console has another owner; quit its setup app or other helper.";
        std::string self;
        std::getline(std::ifstream("/proc/self/comm"), self);
        const std::string owner = "The console is open in " + self + " (pid " + std::to_string(getpid()) + ").";
        rig.expectEnded(1, "CorvaneInput: " + (named ? owner : description), Rig::Stop::neverStarted);
        const auto errors = rig.helper->lines(ChildProcess::Stream::err);
        ASSERT_EQ(errors.size(), named ? 2u : 1u) << rig.story();
        EXPECT_EQ(errors.front(), "CorvaneInput: " + description);
        EXPECT_TRUE(bridge.received().empty());
        expectDriverLetGo(rig.driver);
        return;
    }

    ChildProcess& helper = rig.service();
    rig.expectPublished(State::consoleBusy, description);
    expectNothingHeld(rig.driver);
    const auto failing = descriptors(helper.pid());
    for (int retry = 0; retry < 2; ++retry) {
        EXPECT_TRUE(helper.waitForStderr(description, 3s)) << rig.story();
    }
    expectDescriptorsBackTo(helper.pid(), failing);
    owner.letGo();
    ASSERT_TRUE(waitForStatus(runningOn(bridge.path()))) << rig.story();
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    EXPECT_TRUE(holding) << state.dump();
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ConsoleHeldElsewhere,
    ::testing::Combine(::testing::Values(ConsoleCase{"Locked", Holder::lock,
                                                     "Console is already in use; quit its setup app or other helper."},
                                         // Root opens it anyway; the ownership probe then finds the other process.
                                         ConsoleCase{"Exclusive", Holder::exclusive,
                                                     "Console has another owner; quit its setup app or other helper."},
                                         ConsoleCase{"OpenElsewhere", Holder::open,
                                                     "Console has another owner; quit its setup app or other helper."}),
                       ::testing::Values(Mode::foreground, Mode::service)),
    caseAndModeName<ConsoleCase>);

// ---------------------------------------------------------------------------------------------
// A state directory nobody can write: the service does its job without its files.

// Makes a directory read-only for as long as it lives; for root, whom modes do not stop, the
// file system's immutable flag does it.
class ReadOnlyDirectory {
public:
    explicit ReadOnlyDirectory(const std::string& path) : path_(path) {
        std::filesystem::create_directories(path_);
        chmod(path_.c_str(), 0555);
        if (geteuid() == 0) setImmutable(true);
    }
    ~ReadOnlyDirectory() {
        if (immutable_) setImmutable(false);
        chmod(path_.c_str(), 0755);
    }
    ReadOnlyDirectory(const ReadOnlyDirectory&) = delete;
    ReadOnlyDirectory& operator=(const ReadOnlyDirectory&) = delete;

    // Whether creating a file in it really fails.
    bool refusesWrites() const {
        const std::string probe = path_ + "/probe";
        int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return true;
        close(fd);
        unlink(probe.c_str());
        return false;
    }

private:
    void setImmutable(bool on) {
        int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
#ifdef FS_IOC_GETFLAGS
        int flags = 0;
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            if (ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) immutable_ = on;
        }
#else
        (void)on;
#endif
        close(fd);
    }

    std::string path_;
    bool immutable_ = false;
};

// Clock ticks of processor time the process has used.
long processorTicks(pid_t pid) {
    std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    auto afterName = stat.rfind(')');
    if (afterName == std::string::npos) return -1;
    std::istringstream fields(stat.substr(afterName + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

enum class Unwritable { readOnly, underAFile };

struct StateDirectoryCase {
    const char* name;
    Unwritable how;
};

class UnwritableStateDirectory : public ::testing::TestWithParam<StateDirectoryCase> {};

TEST_P(UnwritableStateDirectory, TheServiceForwardsAnywayWithoutSpinning) {
    Rig rig;
    std::string directory;
    std::unique_ptr<ReadOnlyDirectory> readOnly;
    if (GetParam().how == Unwritable::readOnly) {
        directory = rig.state.file("read-only");
        readOnly = std::make_unique<ReadOnlyDirectory>(directory);
        if (!readOnly->refusesWrites()) GTEST_SKIP() << "this file system lets us write a read-only directory";
    } else {
        writeText(rig.state.file("a-file"), "");
        directory = rig.state.file("a-file") + "/Corvane";
    }

    ChildProcess& helper = rig.service({{"CORVANE_STATE_DIR", directory}});
    const auto started = std::chrono::steady_clock::now();
    // With no bridge yet it searches, a pass a second.
    std::this_thread::sleep_for(1500ms);
    ScriptedBridge bridge(holdingScript());
    rig.plugIn(bridge.path());
    auto [forwarding, state] = waitForDriver(rig.driver, bothHeld);
    EXPECT_TRUE(forwarding) << state.dump() << rig.story();
    EXPECT_TRUE(bridge.streaming() != 0);

    // Nothing could be written, nothing appeared, and the helper kept its processor use low.
    std::error_code ignored;
    EXPECT_FALSE(std::filesystem::exists(directory + "/input-helper.json", ignored));
    EXPECT_FALSE(std::filesystem::exists(directory + "/console.sock", ignored));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(processorTicks(helper.pid()), static_cast<long>(seconds * sysconf(_SC_CLK_TCK) / 2)) << rig.story();

    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(5s).code, 0);
    EXPECT_TRUE(helper.lines(ChildProcess::Stream::err).empty()) << rig.story();
    rig.expectPrinted("Helper stopped; nothing is held.");
    expectDriverLetGo(rig.driver);
}

INSTANTIATE_TEST_SUITE_P(Faults, UnwritableStateDirectory,
                         ::testing::Values(StateDirectoryCase{"ReadOnly", Unwritable::readOnly},
                                           StateDirectoryCase{"UnderAFile", Unwritable::underAFile}),
                         caseName<StateDirectoryCase>);

// ---------------------------------------------------------------------------------------------
// The setup app's hold taken and released in a tight loop while the service forwards.

enum class HoldBy { file, setupTool, holderDies };

struct HoldCase {
    const char* name;
    HoldBy by;
};

class HoldFlicker : public ::testing::TestWithParam<HoldCase> {};

TEST_P(HoldFlicker, TheServiceYieldsEachTimeAndComesBackWhole) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ASSERT_TRUE(rig.serviceRunningOn(bridge));
    ChildProcess& helper = *rig.helper;
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    ASSERT_TRUE(holding) << state.dump();
    const auto baseline = descriptors(helper.pid());

    if (GetParam().by == HoldBy::file) {
        // Faster than the helper checks: some holds it sees, some it never notices.
        for (int i = 0; i < 40; ++i) {
            rig.takeHold();
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 7 * 10));
            rig.releaseHold();
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 5 * 10));
        }
    } else if (GetParam().by == HoldBy::holderDies) {
        // The setup app dies holding the console: a hold that names a dead process is none.
        ChildProcess hold(setupProgram, {"hold", "--wait", "3"});
        ASSERT_TRUE(hold.waitForStdout("hold taken; the console is free", 5s)) << lastStatus();
        EXPECT_TRUE(nothingHeld(driverState(rig.driver)));
        hold.sendSignal(SIGKILL);
        EXPECT_EQ(hold.waitForExit(5s).signal, SIGKILL);
    } else {
        for (int i = 0; i < 6; ++i) {
            // Waiting for the helper to let go, or not waiting at all and releasing at once.
            ChildProcess hold(setupProgram, {"hold", "--wait", i % 2 == 0 ? "3" : "0"});
            auto taken = hold.waitForStdout("hold taken; ", 5s);
            ASSERT_TRUE(taken) << hold.text(ChildProcess::Stream::err);
            if (*taken == "hold taken; the console is free") {
                // The status said yielded, so the helper has let go of the console and the driver.
                auto yielded = HelperStatus::read(HelperStatus::url());
                EXPECT_TRUE(yielded && yielded->state == State::yielded) << lastStatus();
                EXPECT_TRUE(nothingHeld(driverState(rig.driver)));
            }
            hold.closeStdin();
            EXPECT_TRUE(hold.waitForStdout("hold released"));
            hold.waitForExit(5s);
            ChildProcess release(setupProgram, {"release"});
            EXPECT_EQ(release.waitForExit(5s).code, 0);
        }
    }

    // Only a holder that died leaves its hold file behind.
    EXPECT_EQ(std::filesystem::exists(rig.state.file("console-hold")), GetParam().by == HoldBy::holderDies);
    ASSERT_TRUE(waitForStatus(runningOn(bridge.path()))) << rig.story();
    auto [again, after] = waitForDriver(rig.driver, bothHeld);
    EXPECT_TRUE(again) << after.dump();
    expectDescriptorsBackTo(helper.pid(), baseline);
    // The only complaint was the yield, and the helper yielded at least once.
    const auto& errors = helper.lines(ChildProcess::Stream::err);
    EXPECT_FALSE(errors.empty());
    for (const auto& line : errors) EXPECT_EQ(line, "CorvaneInput: The setup app is using the bridge.; trying again.");
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(Faults, HoldFlicker,
                         ::testing::Values(HoldCase{"HoldFile", HoldBy::file},
                                           HoldCase{"SetupTool", HoldBy::setupTool},
                                           HoldCase{"HolderDies", HoldBy::holderDies}),
                         caseName<HoldCase>);

// ---------------------------------------------------------------------------------------------
// Relay clients that never read, or flood the socket.

enum class Misbehaviour { neverReads, floods };

struct RelayCase {
    const char* name;
    Misbehaviour what;
};

class RelayClientFaults : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RelayClientFaults, NeitherStallNorDisturbTheStream) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ASSERT_TRUE(rig.serviceRunningOn(bridge));
    ChildProcess& helper = *rig.helper;
    const auto baseline = descriptors(helper.pid());
    const std::uint32_t token = bridge.streaming();

    {
        RelayClient client(rig.state.file("console.sock"), 200ms);
        ASSERT_TRUE(client.connected());
        if (GetParam().what == Misbehaviour::neverReads) {
            // Far more console chatter than the helper keeps for a client: it lets the client go.
            ASSERT_TRUE(waitForDescriptors(helper.pid(), baseline.size() + 1).first) << "the client was not taken";
            const std::string chatter = "EVT note " + std::string(400, 'x');
            for (int i = 0; i < 1500; ++i) bridge.say(chatter);
            // The helper closes its end while this client, still not reading, keeps its own open.
            expectDescriptorsBackTo(helper.pid(), baseline);
            EXPECT_TRUE(client.readsToTheEnd(5s));
            auto [streaming, state] = waitForDriver(rig.driver, bothHeld);
            EXPECT_TRUE(streaming) << state.dump();
        } else {
            // Refused lines only: overlong, the stream's own commands, bytes that are not text.
            std::string junk = std::string(300, 'y') + "\ninput on 7\ninput off " + std::to_string(token) + "\r\n";
            for (int i = 0; i < 64; ++i) junk += static_cast<char>(0x80 + i);
            junk += "\n";
            EXPECT_GT(client.flood(junk, 8 << 20), 1u << 20);
            auto [streaming, state] = waitForDriver(rig.driver, bothHeld);
            EXPECT_TRUE(streaming) << state.dump();
        }
    }

    // The stream went on under the same token; nothing the client sent reached the bridge.
    EXPECT_EQ(bridge.streaming(), token);
    for (const auto& line : bridge.received()) {
        EXPECT_TRUE(line == "s" || startsWith(line, "input on ")) << line;
    }
    EXPECT_TRUE(waitForStatus(runningOn(bridge.path()), 0ms)) << rig.story();
    EXPECT_TRUE(helper.lines(ChildProcess::Stream::err).empty()) << rig.story();
    expectDescriptorsBackTo(helper.pid(), baseline);
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(Faults, RelayClientFaults,
                         ::testing::Values(RelayCase{"NeverReads", Misbehaviour::neverReads},
                                           RelayCase{"Floods", Misbehaviour::floods}),
                         caseName<RelayCase>);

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

// ---------------------------------------------------------------------------------------------
// Hostile surroundings: a state directory someone else can write, hold files that are too long
// or not the user's, a second service, status writes that fail, a busy first bridge, closed or
// shared standard streams, control characters from the bridge, an update by switching a link.

// Whether the helper's descriptor `fd` is non-blocking, from the open file's own flags.
bool nonBlocking(pid_t pid, int fd) {
    std::istringstream info(readText("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)));
    std::string key, flags;
    while (info >> key >> flags) {
        if (key == "flags:") return (std::stoi(flags, nullptr, 8) & O_NONBLOCK) != 0;
    }
    ADD_FAILURE() << "no flags for descriptor " << fd << " of " << pid;
    return false;
}

// The id of "nobody", who owns the files planted as another user's.
constexpr uid_t nobody = 65534;

enum class Planted { writableByOthers, othersDirectory };

struct DirectoryCase {
    const char* name;
    Planted how;
    std::string refusal;  // how the service's line begins, after "CorvaneInput: The state directory DIR "
};

class UntrustedStateDirectory : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(UntrustedStateDirectory, IsRefusedUntilPrivateWhileTheForegroundIgnoresIt) {
    const DirectoryCase& c = GetParam();
    if (c.how == Planted::othersDirectory && geteuid() != 0) {
        GTEST_SKIP() << "only root can give a directory away";
    }
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    rig.plugIn(bridge.path());
    const std::string directory = rig.state.path();
    const int planted = c.how == Planted::writableByOthers ? chmod(directory.c_str(), 0777)
                                                           : chown(directory.c_str(), nobody, nobody);
    ASSERT_EQ(planted, 0);

    // The foreground never uses the state directory: it runs as usual.
    {
        ChildProcess& helper = rig.foreground(bridge.path());
        auto [holding, state] = waitForDriver(rig.driver, bothHeld);
        ASSERT_TRUE(holding) << state.dump() << rig.story();
        helper.writeStdin("quit\n");
        rig.expectEnded(0, "");
        ASSERT_TRUE(bridge.waitFor(isInputOff, 2s));
    }
    const std::size_t heard = bridge.received().size();

    ChildProcess& helper = rig.service();
    const std::string said = "CorvaneInput: The state directory " + directory + " " + c.refusal;
    ASSERT_TRUE(helper.waitForStderr(said, 3s)) << rig.story();
    // Said once, and nothing written, bound or opened meanwhile.
    std::this_thread::sleep_for(1500ms);
    const auto& errors = helper.lines(ChildProcess::Stream::err);
    EXPECT_EQ(errors.size(), 1u) << rig.story();
    EXPECT_TRUE(errors.size() == 1 && startsWith(errors[0], said) && errors[0].ends_with("; trying again."))
        << rig.story();
    EXPECT_TRUE(rig.state.entries().empty()) << listed(rig.state.entries());
    EXPECT_EQ(bridge.received().size(), heard);
    // The setup app's side trusts nothing there either.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"status"}, {"hold"}, {"relay", "--send", "s"}}) {
        ChildProcess setup(setupProgram, command);
        EXPECT_EQ(setup.waitForExit(5s).code, 1) << command[0];
        EXPECT_TRUE(setup.waitForStderr("corvane-setup: The state directory " + directory + " " + c.refusal, 0ms))
            << command[0] << ": " << setup.text(ChildProcess::Stream::err);
    }

    // Made private again, it is used.
    EXPECT_EQ(chown(directory.c_str(), geteuid(), getegid()), 0);
    EXPECT_EQ(chmod(directory.c_str(), 0700), 0);
    ASSERT_TRUE(waitForStatus(runningOn(bridge.path()))) << rig.story();
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UntrustedStateDirectory,
    ::testing::Values(DirectoryCase{"WritableByOthers", Planted::writableByOthers,
                                    "can be written by other users (mode 0777)"},
                      DirectoryCase{"AnotherUsers", Planted::othersDirectory, "belongs to another user (uid 65534)"}),
    caseName<DirectoryCase>);

enum class HoldFile { long16MB, anotherUsers };

struct HoldFileCase {
    const char* name;
    HoldFile what;
};

class StrangeHoldFile : public ::testing::TestWithParam<HoldFileCase> {};

TEST_P(StrangeHoldFile, IsNoHoldAndCostsNothing) {
    if (GetParam().what == HoldFile::anotherUsers && geteuid() != 0) {
        GTEST_SKIP() << "only root can plant it";
    }
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ASSERT_TRUE(rig.serviceRunningOn(bridge));
    ChildProcess& helper = *rig.helper;

    const std::string hold = rig.state.file("console-hold");
    if (GetParam().what == HoldFile::long16MB) {
        // A live pid, then padding no pid needs.
        writeText(hold, std::to_string(getpid()) + std::string(16 << 20, ' '));
    } else {
        writeText(hold, "1");
        ASSERT_EQ(chown(hold.c_str(), nobody, nobody), 0);
    }
    // Reports keep reaching the driver and the helper stays running.
    const auto before = driverState(rig.driver)["trackpad"]["accepted"].get<std::int64_t>();
    std::this_thread::sleep_for(1500ms);
    EXPECT_GT(driverState(rig.driver)["trackpad"]["accepted"].get<std::int64_t>(), before + 5);
    EXPECT_TRUE(waitForStatus(runningOn(bridge.path()), 0ms)) << rig.story();
    EXPECT_TRUE(helper.lines(ChildProcess::Stream::err).empty()) << rig.story();
    rig.releaseHold();
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(Faults, StrangeHoldFile,
                         ::testing::Values(HoldFileCase{"SixteenMegabytes", HoldFile::long16MB},
                                           HoldFileCase{"AnotherUsers", HoldFile::anotherUsers}),
                         caseName<HoldFileCase>);

// A hold file left behind by a setup app that was killed can name a pid that lives again: the
// helper's own, pid 1, a zombie, another user's process, or any pid from before the system
// started. None of these is the user's setup app holding the console, so the service keeps
// forwarding; a hold of a live process of the user's, written now, is still obeyed.
TEST(Faults, AHoldNamingAPidThatCannotBeTheSetupAppIsIgnored) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ASSERT_TRUE(rig.serviceRunningOn(bridge));
    ChildProcess& helper = *rig.helper;

    TestProcess zombie(TestProcess::Kind::zombie);
    std::optional<TestProcess> anotherUsers;
    if (geteuid() == 0) anotherUsers.emplace(TestProcess::Kind::asleep, 65534);
    auto booted = platform::bootTime();
    ASSERT_TRUE(booted);
    struct Stale {
        std::string name;
        pid_t pid;
        bool beforeBoot = false;
    };
    std::vector<Stale> table = {{"the helper's own pid", helper.pid()},
                                {"pid 1", 1},
                                {"a zombie", zombie.pid()},
                                {"written before the system started", getpid(), true}};
    if (anotherUsers) table.push_back({"another user's process", anotherUsers->pid()});

    const std::string hold = rig.state.file("console-hold");
    const std::string staged = rig.state.file("console-hold.new");
    for (const auto& c : table) {
        // Each hold appears whole, its time included: the helper may look between any two steps.
        writeText(staged, std::to_string(c.pid));
        if (c.beforeBoot) {
            const timespec times[2] = {{*booted - 60, 0}, {*booted - 60, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
        }
        ASSERT_EQ(std::rename(staged.c_str(), hold.c_str()), 0);
        std::this_thread::sleep_for(400ms);  // the running helper looks every 100 ms
        EXPECT_TRUE(waitForStatus(runningOn(bridge.path()), 0ms)) << c.name << "\n" << rig.story();
    }
    EXPECT_TRUE(helper.lines(ChildProcess::Stream::err).empty()) << rig.story();

    rig.takeHold();
    EXPECT_TRUE(waitForStatus(inState(State::yielded, "The setup app is using the bridge."), 2s)) << rig.story();
    rig.releaseHold();
    rig.stopService();
}

TEST(Faults, ASecondServiceWaitsForTheFirstAndThenTakesOver) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ASSERT_TRUE(rig.serviceRunningOn(bridge));
    ChildProcess& first = *rig.helper;
    struct stat socketBefore{};
    ASSERT_EQ(lstat(rig.state.file("console.sock").c_str(), &socketBefore), 0);

    ChildProcess second(helperProgram, {"--service"});
    EXPECT_TRUE(second.waitForStderr("CorvaneInput: Another helper (pid " + std::to_string(first.pid()) +
                                         ") is serving this state directory; waiting until it ends.",
                                     3s))
        << second.text(ChildProcess::Stream::err);
    // The first keeps its socket and its status; the second touched neither.
    std::this_thread::sleep_for(1500ms);
    struct stat socketNow{};
    ASSERT_EQ(lstat(rig.state.file("console.sock").c_str(), &socketNow), 0);
    EXPECT_EQ(socketNow.st_ino, socketBefore.st_ino);
    auto status = waitForStatus(runningOn(bridge.path()), 0ms);
    EXPECT_TRUE(status && status->pid == first.pid()) << lastStatus();
    EXPECT_EQ(second.lines(ChildProcess::Stream::err).size(), 1u) << second.text(ChildProcess::Stream::err);

    // Once the first ends, the second serves the directory and the bridge.
    first.sendSignal(SIGTERM);
    EXPECT_EQ(first.waitForExit(5s).code, 0);
    status = waitForStatus(runningOn(bridge.path()));
    EXPECT_TRUE(status && status->pid == second.pid()) << lastStatus();
    EXPECT_TRUE(std::filesystem::exists(rig.state.file("console.sock")));
    second.sendSignal(SIGTERM);
    EXPECT_EQ(second.waitForExit(5s).code, 0);
    EXPECT_FALSE(std::filesystem::exists(HelperStatus::url()));
    expectDriverLetGo(rig.driver);
}

// A second service given the first one's trace or recording file waits for the lock before it
// opens anything, so the first one's file is neither truncated nor holed.
struct OutputFileCase {
    const char* name;
    const char* option;
};

class SecondServiceOutput : public ::testing::TestWithParam<OutputFileCase> {};

TEST_P(SecondServiceOutput, LeavesTheFirstOnesFileWhole) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    rig.plugIn(bridge.path());
    const std::string file = rig.state.file("output");
    rig.helper = std::make_unique<ChildProcess>(helperProgram, std::vector<std::string>{"--service", GetParam().option, file});
    ASSERT_TRUE(waitForStatus(runningOn(bridge.path()))) << rig.story();
    ASSERT_TRUE(eventually([&] { return readText(file).size() > 200; })) << rig.story();
    const std::string before = readText(file);

    ChildProcess second(helperProgram, {"--service", GetParam().option, file});
    EXPECT_TRUE(second.waitForStderr("is serving this state directory; waiting until it ends.", 3s))
        << second.text(ChildProcess::Stream::err);
    std::this_thread::sleep_for(300ms);  // the first writes on
    const std::string after = readText(file);
    EXPECT_GT(after.size(), before.size());
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(after.find('\0'), std::string::npos);
    second.sendSignal(SIGTERM);
    EXPECT_EQ(second.waitForExit(5s).code, 0);
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(Faults, SecondServiceOutput,
                         ::testing::Values(OutputFileCase{"Recording", "--record"}, OutputFileCase{"Trace", "--trace"}),
                         caseName<OutputFileCase>);

// The user's own hand in the state directory while a service runs. Whatever becomes of a lock
// file there (an older helper kept its lock in input-helper.lock), a second service waits and
// touches nothing of the first one's.
enum class LockFileTamper { deleted, replaced, madeADirectory };

struct LockFileCase {
    const char* name;
    LockFileTamper tamper;
};

class TamperedLockFile : public ::testing::TestWithParam<LockFileCase> {};

TEST_P(TamperedLockFile, StillKeepsASecondServiceWaiting) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ASSERT_TRUE(rig.serviceRunningOn(bridge));
    ChildProcess& first = *rig.helper;

    const std::string lockFile = rig.state.file("input-helper.lock");
    std::error_code ignored;
    std::filesystem::remove(lockFile, ignored);
    if (GetParam().tamper == LockFileTamper::replaced) writeText(lockFile, "");
    if (GetParam().tamper == LockFileTamper::madeADirectory) std::filesystem::create_directory(lockFile);

    ChildProcess second(helperProgram, {"--service"});
    EXPECT_TRUE(second.waitForStderr("CorvaneInput: Another helper (pid " + std::to_string(first.pid()) +
                                         ") is serving this state directory; waiting until it ends.",
                                     3s))
        << second.text(ChildProcess::Stream::err);
    std::this_thread::sleep_for(1500ms);
    auto status = waitForStatus(runningOn(bridge.path()), 0ms);
    EXPECT_TRUE(status && status->pid == first.pid()) << lastStatus();
    EXPECT_EQ(second.lines(ChildProcess::Stream::err).size(), 1u) << second.text(ChildProcess::Stream::err);

    // The second stops; the first's status and relay stay.
    second.sendSignal(SIGTERM);
    EXPECT_EQ(second.waitForExit(5s).code, 0);
    status = waitForStatus(runningOn(bridge.path()), 0ms);
    EXPECT_TRUE(status && status->pid == first.pid()) << lastStatus();
    EXPECT_TRUE(std::filesystem::exists(rig.state.file("console.sock")));
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(Faults, TamperedLockFile,
                         ::testing::Values(LockFileCase{"Deleted", LockFileTamper::deleted},
                                           LockFileCase{"Replaced", LockFileTamper::replaced},
                                           LockFileCase{"MadeADirectory", LockFileTamper::madeADirectory}),
                         caseName<LockFileCase>);

// The state directory removed as a whole (rm -rf) while the service forwards or searches: within
// about a second it is there again, private, with the status and a relay that answers.
struct RemovedDirectoryCase {
    const char* name;
    bool bridge;
};

class RemovedStateDirectory : public ::testing::TestWithParam<RemovedDirectoryCase> {};

TEST_P(RemovedStateDirectory, IsMadeAgainWithTheStatusAndTheRelay) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    if (GetParam().bridge) rig.plugIn(bridge.path());
    ChildProcess& helper = rig.service();
    auto published = [&](const HelperStatus& s) {
        return s.pid == helper.pid() &&
               (GetParam().bridge ? runningOn(bridge.path())(s) : s.state == State::searching);
    };
    ASSERT_TRUE(waitForStatus(published)) << rig.story();

    std::filesystem::remove_all(rig.state.path());
    ASSERT_TRUE(waitForStatus(published, 2500ms)) << rig.story();
    struct stat directory{};
    ASSERT_EQ(stat(rig.state.path().c_str(), &directory), 0);
    EXPECT_EQ(directory.st_mode & 0777, 0700u);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(rig.state.file("console.sock")); }, 2s));
    RelayClient client(rig.state.file("console.sock"));
    EXPECT_TRUE(client.connected());
    if (GetParam().bridge) {
        client.collectFor(100ms);  // taken on the helper's next turn
        client.send("s");
        auto answered = client.collectFor(500ms);
        EXPECT_NE(std::find(answered.begin(), answered.end(), "EVT capabilities version=2 combined=1"), answered.end());
        auto [holding, state] = waitForDriver(rig.driver, bothHeld);
        EXPECT_TRUE(holding) << state.dump();
    }
    EXPECT_TRUE(helper.lines(ChildProcess::Stream::err).empty()) << rig.story();
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(Faults, RemovedStateDirectory,
                         ::testing::Values(RemovedDirectoryCase{"WhileForwarding", true},
                                           RemovedDirectoryCase{"WhileSearching", false}),
                         caseName<RemovedDirectoryCase>);

TEST(Faults, AStatusThatCouldNotBeWrittenIsWrittenOnceItCan) {
    Rig rig;
    ChildProcess& helper = rig.service();
    ASSERT_TRUE(waitForStatus(inState(State::searching, "No bridge is connected to this Mac."))) << rig.story();
    ScriptedBridge bridge(holdingScript());
    {
        // A full disk, as far as the helper can tell: no file can be made in the directory.
        ReadOnlyDirectory full(rig.state.path());
        if (!full.refusesWrites()) {
            GTEST_SKIP() << "this file system lets us write a read-only directory";
        }
        rig.plugIn(bridge.path());
        auto [forwarding, state] = waitForDriver(rig.driver, bothHeld);
        ASSERT_TRUE(forwarding) << state.dump() << rig.story();
        EXPECT_TRUE(waitForStatus(inState(State::searching, "No bridge"), 0ms)) << lastStatus();
    }
    // Nothing changes now, yet the file catches up.
    EXPECT_TRUE(waitForStatus(runningOn(bridge.path()), 3s)) << rig.story();
    EXPECT_EQ(helper.pid(), HelperStatus::read(HelperStatus::url()).value_or(HelperStatus{}).pid);
    rig.stopService();
}

TEST(Faults, ABusyFirstBridgeLeavesTheServiceToTheNextOne) {
    Rig rig;
    ScriptedBridge one(holdingScript());
    ScriptedBridge two(holdingScript());
    rig.plugIn(one.path());
    rig.plugIn(two.path());
    // The service tries bridges in the order of their paths.
    ScriptedBridge& first = one.path() < two.path() ? one : two;
    ScriptedBridge& second = one.path() < two.path() ? two : one;
    ConsoleOwner owner(first.path(), Holder::lock);
    ASSERT_TRUE(owner.owns());

    ChildProcess& helper = rig.service();
    ASSERT_TRUE(waitForStatus(runningOn(second.path()))) << rig.story();
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    EXPECT_TRUE(holding) << state.dump();
    // Never said busy: one console could be opened.
    EXPECT_TRUE(helper.lines(ChildProcess::Stream::err).empty()) << rig.story();
    rig.stopService();
}

// A first bridge (by path) that cannot be used passes the turn to the next one within the
// same pass, however it fails; the second bridge is a link to a good console, named so that
// it sorts after the broken one.
enum class Broken { silent, stale, denied, singleDevice };

struct BrokenBridgeCase {
    const char* name;
    Broken how;
};

class BrokenFirstBridge : public ::testing::TestWithParam<BrokenBridgeCase> {};

// Root opens any file whatever its mode; without the two capabilities that allow it, a
// root-owned file of mode 000 is as closed to the helper as to anyone. None when that cannot
// be arranged here.
std::optional<std::vector<std::string>> withoutFileOverride() {
    if (geteuid() != 0) return std::vector<std::string>{};
    const char* setpriv = "/usr/bin/setpriv";
    if (access(setpriv, X_OK) != 0) return std::nullopt;
    const std::string dropped = "-dac_override,-dac_read_search";
    return std::vector<std::string>{setpriv, "--bounding-set=" + dropped, "--inh-caps=" + dropped};
}

// Starts the service, under `prefix` (a program and its arguments) when one is given.
ChildProcess& startService(Rig& rig, const std::vector<std::string>& prefix) {
    std::vector<std::string> command = prefix;
    command.push_back(helperProgram);
    command.push_back("--service");
    rig.helper = std::make_unique<ChildProcess>(command.front(),
                                                std::vector<std::string>(command.begin() + 1, command.end()));
    return *rig.helper;
}

TEST_P(BrokenFirstBridge, PassesTheTurnToTheNextBridgeInTheSamePass) {
    const Broken how = GetParam().how;
    auto prefix = withoutFileOverride();
    if (how == Broken::denied && !prefix) GTEST_SKIP() << "root cannot be denied a file here without setpriv";
    Rig rig;
    ScriptedBridge::Options brokenOptions = holdingScript();
    if (how == Broken::singleDevice) brokenOptions.capabilities = "EVT capabilities version=1 trackpad=1";
    ScriptedBridge broken(brokenOptions);
    if (how == Broken::silent) broken.silence();
    ScriptedBridge good(holdingScript());

    const std::string first = rig.state.file("a-bridge");
    const std::string second = rig.state.file("b-bridge");
    switch (how) {
    case Broken::silent:
    case Broken::singleDevice: std::filesystem::create_symlink(broken.path(), first); break;
    case Broken::stale: break;  // the registry names a node that is gone
    case Broken::denied:
        writeText(first, "");
        ASSERT_EQ(chmod(first.c_str(), 0), 0);
        break;
    }
    std::filesystem::create_symlink(good.path(), second);
    rig.plugIn(first);
    rig.plugIn(second);

    ChildProcess& helper = startService(rig, how == Broken::denied ? *prefix : std::vector<std::string>{});
    // A silent bridge is given up after its 5 s wait for the capability line.
    ASSERT_TRUE(waitForStatus(runningOn(second), how == Broken::silent ? 9s : 4s)) << rig.story();
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    EXPECT_TRUE(holding) << state.dump();
    // One bridge could be used, so no failure was told.
    EXPECT_TRUE(helper.lines(ChildProcess::Stream::err).empty()) << rig.story();
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(Faults, BrokenFirstBridge,
                         ::testing::Values(BrokenBridgeCase{"Silent", Broken::silent},
                                           BrokenBridgeCase{"Stale", Broken::stale},
                                           BrokenBridgeCase{"Denied", Broken::denied},
                                           BrokenBridgeCase{"SingleDevice", Broken::singleDevice}),
                         caseName<BrokenBridgeCase>);

// When no bridge can be used, the pass tells its last failure only, once a pass.
TEST(Faults, WhenNoBridgeCanBeUsedTheLastFailureIsTold) {
    auto prefix = withoutFileOverride();
    if (!prefix) GTEST_SKIP() << "root cannot be denied a file here without setpriv";
    Rig rig;
    const std::string first = rig.state.file("a-bridge");   // gone
    const std::string second = rig.state.file("b-bridge");  // closed to the helper
    writeText(second, "");
    ASSERT_EQ(chmod(second.c_str(), 0), 0);
    rig.plugIn(first);
    rig.plugIn(second);
    ChildProcess& helper = startService(rig, *prefix);
    const std::string denied = std::string("Cannot open console: ") + std::strerror(EACCES);
    rig.expectPublished(State::searching, denied);
    ASSERT_TRUE(helper.waitForStderr(denied + "; trying again.", 3s)) << rig.story();
    for (const auto& line : helper.lines(ChildProcess::Stream::err))
        EXPECT_EQ(line, "CorvaneInput: " + denied + "; trying again.") << rig.story();
    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(5s).code, 0) << rig.story();
}

struct ClosedStreamsCase {
    const char* name;
    std::string redirections;  // for the shell that starts the helper
    std::vector<int> closed;
};

class ClosedStandardStreams : public ::testing::TestWithParam<ClosedStreamsCase> {};

TEST_P(ClosedStandardStreams, GetTheNullDeviceInsteadOfTheDriversConnection) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ChildProcess helper("/bin/sh", {"-c", "exec \"$0\" \"$@\" " + GetParam().redirections, helperProgram, "--port",
                                    bridge.path()});
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    ASSERT_TRUE(holding) << state.dump() << helper.text(ChildProcess::Stream::err);
    for (int fd : GetParam().closed) {
        std::error_code ignored;
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(helper.pid()) + "/fd/" + std::to_string(fd),
                                                ignored),
                  "/dev/null")
            << fd;
    }
    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(5s).code, 0) << helper.text(ChildProcess::Stream::err);
    expectDriverLetGo(rig.driver);
}

INSTANTIATE_TEST_SUITE_P(Faults, ClosedStandardStreams,
                         ::testing::Values(ClosedStreamsCase{"Output", ">&-", {1}},
                                           ClosedStreamsCase{"InputAndError", "<&- 2>&-", {0, 2}}),
                         caseName<ClosedStreamsCase>);

// After a run that shares one pipe between its standard output and error, the pipe's open
// file keeps its flags: the shell's next command writes to it as before.
struct SharedStreamCase {
    const char* name;
    std::string arguments;
};

class SharedStandardStreams : public ::testing::TestWithParam<SharedStreamCase> {};

TEST_P(SharedStandardStreams, KeepTheirFlagsAfterTheHelperEnds) {
    ChildProcess shell("/bin/sh", {"-c", "\"$0\" " + GetParam().arguments + " 2>&1; grep ^flags: /proc/self/fdinfo/1",
                                   helperProgram});
    EXPECT_EQ(shell.waitForExit(5s).code, 0);
    const auto& lines = shell.lines(ChildProcess::Stream::out);
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(startsWith(lines.back(), "flags:")) << shell.text(ChildProcess::Stream::out);
    EXPECT_EQ(std::stoi(lines.back().substr(6), nullptr, 8) & O_NONBLOCK, 0) << lines.back();
}

INSTANTIATE_TEST_SUITE_P(Faults, SharedStandardStreams,
                         ::testing::Values(SharedStreamCase{"UsageError", "--bogus"},
                                           SharedStreamCase{"MissingPort", "--dry-run"}),
                         caseName<SharedStreamCase>);

TEST(Faults, AStalledOutputNeitherStallsTheRunNorChangesTheSharedFile) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    // A pipe nobody reads, already full: the shell and its other children write to it too.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (write(ends[1], chunk.data(), chunk.size()) > 0) {
    }
    fcntl(ends[1], F_SETFL, 0);
    const std::string stalled = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ends[1]);
    ChildProcess helper("/bin/sh", {"-c", "exec \"$0\" \"$@\" >" + stalled + " 2>&1", helperProgram, "--port",
                                    bridge.path()});
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    EXPECT_TRUE(holding) << state.dump();
    for (int fd : {1, 2}) EXPECT_FALSE(nonBlocking(helper.pid(), fd)) << fd;
    EXPECT_EQ(fcntl(ends[1], F_GETFL) & O_NONBLOCK, 0);
    helper.writeStdin("quit\n");
    EXPECT_EQ(helper.waitForExit(3s).code, 0);
    EXPECT_TRUE(bridge.waitFor(isInputOff, 2s));
    expectDriverLetGo(rig.driver);
    close(ends[0]);
    close(ends[1]);
}

TEST(Faults, TerminalControlsFromTheBridgeNeverReachTheTerminal) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ChildProcess& helper = rig.foreground(bridge.path());
    ASSERT_TRUE(helper.waitForStdout("Combined input ready.")) << rig.story();
    // CSI (U+009B) and NEL (U+0085), the C1 controls; a right-to-left override (U+202E) and an
    // isolate (U+2066) with its end (U+2069); C0 controls too. Other non-ASCII text stays.
    bridge.say("EVT firmware image=\xC2\x9B" "31mred\xC2\x85 name=\xE2\x80\xAE" "cod.exe\xE2\x81\xA6x\xE2\x81\xA9 "
               "\x1B[2Jboard=pic\xC3\xB6");
    EXPECT_TRUE(helper.waitForLine(ChildProcess::Stream::out, [](const std::string& line) {
        return line == "EVT firmware image=31mred name=cod.exex [2Jboard=pic\xC3\xB6";
    }, 3s)) << rig.story();
    helper.writeStdin("quit\n");
    rig.expectEnded(0, "");
}

TEST(Faults, AnUpdateBySwitchingALinkIsNoticed) {
    Rig rig;
    // Two installed versions and a link naming the current one, as versioned installs keep them.
    const std::string root = rig.state.file("install");
    for (const char* version : {"v1", "v2"}) {
        std::filesystem::create_directories(root + "/" + version);
        std::filesystem::copy_file(helperProgram, root + "/" + version + "/CorvaneInput");
    }
    std::filesystem::create_directory_symlink("v1", root + "/current");
    ChildProcess helper(root + "/current/CorvaneInput", {"--service"});
    ASSERT_TRUE(waitForStatus(inState(State::searching, "No bridge is connected to this Mac."))) << lastStatus();

    std::filesystem::create_directory_symlink("v2", root + "/next");
    std::filesystem::rename(root + "/next", root + "/current");
    EXPECT_TRUE(helper.waitForStdout("Corvane was updated; restarting the helper.", 3s))
        << helper.text(ChildProcess::Stream::err);
    EXPECT_EQ(helper.waitForExit(3s).code, 0);
    EXPECT_FALSE(std::filesystem::exists(HelperStatus::url()));
}

TEST(Faults, ARelayClientWritingWithoutPauseCannotStarveTheLoop) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ASSERT_TRUE(rig.serviceRunningOn(bridge));
    ChildProcess& helper = *rig.helper;
    const std::uint32_t token = bridge.streaming();

    // 200 kB writes of bytes that are no text at all, as fast as the socket takes them.
    RelayClient client(rig.state.file("console.sock"), 500ms);
    ASSERT_TRUE(client.connected());
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const std::string burst(200 << 10, '\xff');
        while (flooding && client.flood(burst, burst.size()) > 0) {
        }
    });
    const auto before = driverState(rig.driver)["trackpad"]["accepted"].get<std::int64_t>();
    std::this_thread::sleep_for(2s);
    const auto during = driverState(rig.driver)["trackpad"]["accepted"].get<std::int64_t>();
    flooding = false;
    flood.join();
    // Reports every 100 ms; half of them is plenty to show the loop kept turning.
    EXPECT_GT(during - before, 8) << rig.story();
    EXPECT_EQ(bridge.streaming(), token);
    EXPECT_TRUE(waitForStatus(runningOn(bridge.path()), 0ms)) << rig.story();
    EXPECT_TRUE(helper.lines(ChildProcess::Stream::err).empty()) << rig.story();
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

// Catches the helper's console ownership probe (lsof) as it starts and freezes it, as an lsof
// hung on an unreachable network mount; its pid, or none if every probe finished too soon.
std::optional<pid_t> freezeOwnershipProbe(Rig& rig) {
    // The state letter in /proc/PID/stat: T once stopped.
    auto state = [](pid_t pid) {
        const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
        auto end = stat.rfind(") ");
        return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::istringstream pids(children(rig.helper->pid()));
            pid_t probe = 0;
            // Only once it runs lsof: stopped before its exec, the child would hold up the spawn
            // itself, which no hung lsof can do.
            if (pids >> probe && readText("/proc/" + std::to_string(probe) + "/comm") == "lsof\n" &&
                kill(probe, SIGSTOP) == 0 && eventually([&] { return state(probe) == 'T'; }, 200ms))
                return probe;
            std::this_thread::sleep_for(200us);
        }
        // Every probe finished before it could be stopped: a hold and its release make the
        // service open the console again.
        rig.takeHold();
        if (!waitForStatus(inState(State::yielded, "The setup app is using the bridge."))) return std::nullopt;
        rig.releaseHold();
    }
    return std::nullopt;
}

bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

enum class ProbeEnding { stopRequest, deadline };

struct ProbeCase {
    const char* name;
    ProbeEnding ending;
};

class HungOwnershipProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(HungOwnershipProbe, IsKilledAndReapedAndHoldsNothing) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    rig.plugIn(bridge.path());
    ChildProcess& helper = rig.service();
    auto probe = freezeOwnershipProbe(rig);
    ASSERT_TRUE(probe) << "no probe could be caught\n" << rig.story();
    const pid_t frozen = *probe;

    if (GetParam().ending == ProbeEnding::stopRequest) {
        std::this_thread::sleep_for(300ms);
        helper.sendSignal(SIGTERM);
        auto status = helper.waitForExit(3s);
        EXPECT_EQ(status.code, 0) << rig.story();
        EXPECT_FALSE(std::filesystem::exists(HelperStatus::url())) << lastStatus();
    } else {
        EXPECT_TRUE(helper.waitForLine(ChildProcess::Stream::err, [](const std::string& line) {
            return line == "CorvaneInput: Cannot tell whether another process has the console open: lsof did not "
                           "finish within 10 seconds.; trying again.";
        }, 15s)) << rig.story();
        EXPECT_TRUE(eventually([&] { return gone(frozen); }, 1s)) << "the stuck lsof was left behind";
        // The next probe is not stuck: the service connects.
        EXPECT_TRUE(waitForStatus(runningOn(bridge.path()))) << rig.story();
        rig.stopService();
    }
    EXPECT_TRUE(eventually([&] { return gone(frozen); }, 1s)) << "the stuck lsof was left behind";
    kill(frozen, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Faults, HungOwnershipProbe,
                         ::testing::Values(ProbeCase{"StopRequest", ProbeEnding::stopRequest},
                                           ProbeCase{"Deadline", ProbeEnding::deadline}),
                         caseName<ProbeCase>);

// The driver's process frozen (SIGSTOP) while the helper forwards: every call to it gives up
// at its deadline, and a stop request ends the wait at once instead of being waited out.
class FrozenDriver : public ::testing::TestWithParam<Mode> {};

TEST_P(FrozenDriver, AStopRequestEndsTheWaitingCall) {
    const bool service = GetParam() == Mode::service;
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
    if (service) {
        EXPECT_EQ(status.code, 0) << rig.story();
        EXPECT_FALSE(std::filesystem::exists(HelperStatus::url())) << lastStatus();
    } else {
        // The frame the driver never took ends the run with the driver's error.
        EXPECT_EQ(status.code, 1) << rig.story();
        rig.expectLogged(ChildProcess::Stream::err, "CorvaneInput: Driver command 0xfc for the ");
    }
    rig.expectPrinted("Helper stopped; the driver's watchdog releases anything still held.");
    // Thawed, the driver's watchdog lets go of what the helper could not release.
    expectDriverLetGo(rig.driver, true);
}

INSTANTIATE_TEST_SUITE_P(Faults, FrozenDriver, ::testing::Values(Mode::foreground, Mode::service),
                         [](const auto& info) { return modeName(info.param); });

} // namespace
