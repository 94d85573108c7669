#pragma once
// One end-to-end rig: a state directory, the virtual driver and the helper, in the foreground
// or as the service, with the checks every fault test makes afterwards: how the helper ended,
// what it said, that the driver holds nothing, that no descriptor was left behind, and what
// the status file tells.
//
//   Rig rig;
//   ScriptedBridge bridge(holdingScript());
//   rig.plugIn(bridge.path());
//   rig.foreground(bridge.path());
//   ...
//   rig.expectEnded({.code = 1, .error = "CorvaneInput: Pico console disconnected."});
#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/ScriptedBridge.h"
#include "support/TemporaryStateDirectory.h"
#include "support/VirtualDriver.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace corvane::testing {

inline const std::string setupProgram = CORVANE_BINARY_DIR "/tools/setup-app/corvane-setup";

// The driver's watchdog waits 5 s, far beyond the waits of a test, so a device found released
// soon after a fault was released by the helper.
inline const std::vector<std::string> slowWatchdog = {"--multitouch-delay", "50", "--watchdog-ms", "5000"};

// Trackpad: a finger resting, and lifted. Mouse: still, and clicking.
inline const std::string trackpadHeld = "2 49 000000000080140a1e280100";
inline const std::string trackpadLifted = "2 49 000000000000000000000001";
inline const std::string mouseStill = "3 18 00000000000000";
inline const std::string mouseClick = "3 18 01000000000000";

// Both devices arm, then a finger rests and the mouse button stays down most of the time; the
// lifts now and then arm them again after a stream was interrupted. A report goes to the
// driver every 100 ms, so a failing or restarted driver shows at once.
ScriptedBridge::Options holdingScript();

bool startsWith(const std::string& text, const std::string& prefix);
bool isInputOff(const std::string& line);

// Whether `condition` holds within `timeout`, looking every 10 ms.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(2));

// ---------------------------------------------------------------------------------------------
// The driver's view.

std::int64_t watchdogReleases(const nlohmann::json& state);
// Nothing held, and (unless the watchdog was expected to step in) no release that the watchdog
// had to do: the helper let go itself.
void expectNothingHeld(VirtualDriver& driver, bool byWatchdog = false,
                       const std::function<bool(const nlohmann::json&)>& also = [](const nlohmann::json&) {
                           return true;
                       });
// Waits until the driver has taken more than `count` trackpad reports beyond those it had:
// the helper goes on forwarding. Reports come every 200 ms, so `timeout` is generous.
::testing::AssertionResult forwardsMoreReports(VirtualDriver& driver, std::int64_t count,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
// After the helper has gone: nothing held and no user client left open.
void expectDriverLetGo(VirtualDriver& driver, bool byWatchdog = false);
// The device the helper could not release is let go by the driver's watchdog, the other one
// by the helper.
void expectReleasedByWatchdog(VirtualDriver& driver, const std::string& device);

// ---------------------------------------------------------------------------------------------
// The status file, as the setup app reads it.

std::function<bool(const HelperStatus&)> inState(HelperStatus::State state, const std::string& detail);

// ---------------------------------------------------------------------------------------------
// The helper seen from outside through /proc: its descriptors and children.

std::vector<std::string> descriptors(pid_t pid);
std::string listed(const std::vector<std::string>& lines);
// Waits until the helper has `count` descriptors open; the last listing read.
std::pair<bool, std::vector<std::string>> waitForDescriptors(pid_t pid, std::size_t count);
// The helper's child processes (the console's ownership probe while it runs), zombies included.
std::string children(pid_t pid);
// The helper gets back to the descriptors it had, with no child process left behind; a leak
// never does.
void expectDescriptorsBackTo(pid_t pid, const std::vector<std::string>& baseline);

// ---------------------------------------------------------------------------------------------
// How a foreground run ends, as a case row states it.

// The clean-up's last word: nothing held, the driver's watchdog left to let go, or no run at all.
enum class Stop { nothingHeld, watchdogReleases, neverStarted };
std::string stopName(Stop stop);

struct Ending {
    int code = 0;
    std::string error;  // how its last error line begins; empty: it wrote no error at all
    Stop stop = Stop::nothingHeld;
};

class Rig {
public:
    explicit Rig(const std::vector<std::string>& driverArguments = slowWatchdog);

    ChildProcess& foreground(const std::string& port);
    ChildProcess& service(const std::map<std::string, std::string>& environment = {});
    // The start most service faults share: `bridge` plugged in and the service running on it.
    ::testing::AssertionResult serviceRunningOn(const ScriptedBridge& bridge);

    // Publishes a console as a connected bridge; its registry id.
    std::uint64_t plugIn(const std::string& path) { return driver.addSerial(path); }
    void unplug(std::uint64_t id) { driver.removeSerial(id); }

    // The setup app holds the console: this test process is the live holder.
    void takeHold();
    void releaseHold();

    std::string out();
    std::string err();
    std::string story();

    // A foreground run that ended as `ending` says; only the service publishes a status.
    void expectEnded(const Ending& ending);
    // A line that begins with `text` was written to `stream` at some time so far.
    void expectLogged(ChildProcess::Stream stream, const std::string& text);
    // A line printed on standard output so far; an empty one is not asked for.
    void expectPrinted(const std::string& line);
    // The service publishes `state` with a detail starting with `detail`, and prints it once as
    // a retry line.
    void expectPublished(HelperStatus::State published, const std::string& detail);
    // SIGTERM ends the service with status 0; its status file and relay socket go with it.
    // `watchdogActed`: the driver's watchdog had to let go of something earlier in the test.
    void stopService(bool watchdogActed = false);

    TemporaryStateDirectory state;
    VirtualDriver driver;
    std::unique_ptr<ChildProcess> helper;
};

// A run of the helper: on a console given by the user, or as the service that finds its bridge.
enum class Mode { foreground, service };

// The id of "nobody", who owns the files planted as another user's.
constexpr uid_t nobody = 65534;

// Every table's case carries its name, for gtest's messages and the test names.
template <typename Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

} // namespace corvane::testing
