#pragma once
// The project's bridge simulator (corvane-bridge-sim) as a child process, for tests that run
// the helper against the same firmware stand-in a user would:
//
//   BridgeSimulator bridge({"--publish-socket", driver.socket(), "--gesture", "finger"});
//   ChildProcess helper(CORVANE_BINARY_DIR "/CorvaneInput", {"--port", bridge.path()});
//
// Also writes traces for its --trace option.
#include "support/ChildProcess.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace corvane::testing {

class BridgeSimulator {
public:
    // Starts the simulator with `arguments` and waits until it names its console.
    // Throws std::runtime_error when it does not start.
    explicit BridgeSimulator(const std::vector<std::string>& arguments);
    // Stops a simulator that still runs (SIGCONT first, in case a test froze it).
    ~BridgeSimulator();
    BridgeSimulator(const BridgeSimulator&) = delete;
    BridgeSimulator& operator=(const BridgeSimulator&) = delete;

    // The console's slave path, as the simulator printed it.
    const std::string& path() const { return path_; }
    ChildProcess& process() { return *process_; }

    // Unplugs the bridge: SIGTERM, after which the simulator closes the console and withdraws
    // its serial entry. Returns how it exited.
    ChildProcess::ExitStatus unplug(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Freezes the simulator (SIGSTOP): the console stays open and nothing more comes out.
    void freeze();

    static std::string program();

private:
    std::unique_ptr<ChildProcess> process_;
    std::string path_;
    bool frozen_ = false;
};

// Writes a trace in which, after one report holding nothing on each device, a finger rests
// on the trackpad (moving one surface unit to the right per report) and the mouse's primary
// button stays down, one report of each every `intervalUs`, for `seconds` seconds. Used so
// that something is held whenever a run ends. With `liftEvery`, every liftEvery-th report of
// each device holds nothing, so that a helper that disarmed them on an interrupted stream
// arms them again. Returns `path`.
std::string writeHoldingTrace(const std::string& path, int seconds, unsigned liftEvery = 0,
                              unsigned intervalUs = 10000);

} // namespace corvane::testing
