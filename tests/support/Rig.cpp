/*
 * Starts the helper in the foreground or as the service beside a virtual driver, then judges the
 * run from outside: by the driver's state, the status file, the helper's output and its entries
 * under /proc. The free functions look at the driver and the process, and the Rig methods join
 * them with what the current helper wrote. Methods that read output or await an exit go through
 * `helper`, so foreground() or service() has to come first. Waits poll against a deadline, and
 * failures carry the driver's state, a listing or story() as their message.
 */
#include "support/Rig.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace corvane::testing {

using namespace std::chrono_literals;
using nlohmann::json;
using State = HelperStatus::State;

// At one report per 100 ms the ten entries last a second. The finger is lifted at entry 0 and
// rests at entries 2 to 8, the button is up at entry 1 and down at entries 3 to 9. With
// repeatReports entry 0 follows entry 9, so both devices get their released report once a second.
ScriptedBridge::Options holdingScript() {
    ScriptedBridge::Options options;
    options.reports = {trackpadLifted, mouseStill, trackpadHeld, mouseClick, trackpadHeld,
                       mouseClick,     trackpadHeld, mouseClick, trackpadHeld, mouseClick};
    options.repeatReports = true;
    return options;
}

// rfind from position 0 can match only at the very start, so the rest of the line is not searched.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool isInputOff(const std::string& line) { return startsWith(line, "input off "); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tried before the clock is read, so it runs at least once even with a zero
    // timeout, and once more after the last sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::int64_t watchdogReleases(const json& state) {
    return state["trackpad"]["watchdogReleases"].get<std::int64_t>() +
           state["mouse"]["watchdogReleases"].get<std::int64_t>();
}

// `also` is judged on the same snapshot as nothingHeld, so both must be true at one moment. With
// byWatchdog the wait is 3 s instead of 1 s and a watchdog release is allowed, though not
// demanded.
void expectNothingHeld(VirtualDriver& driver, bool byWatchdog, const std::function<bool(const json&)>& also) {
    auto [released, state] =
        waitForDriver(driver, [&](const json& s) { return nothingHeld(s) && also(s); }, byWatchdog ? 3s : 1s);
    EXPECT_TRUE(released) << state.dump();
    if (!byWatchdog) {
        EXPECT_EQ(watchdogReleases(state), 0) << state.dump();
    }
}

::testing::AssertionResult forwardsMoreReports(VirtualDriver& driver, std::int64_t count,
                                               std::chrono::milliseconds timeout) {
    auto accepted = [](const json& state) { return state["trackpad"]["accepted"].get<std::int64_t>(); };
    const std::int64_t before = accepted(driverState(driver));
    // Strictly more than `count`: from 10 accepted reports and a count of 3, the wait ends at 14.
    auto [more, state] = waitForDriver(driver, [&](const json& s) { return accepted(s) > before + count; }, timeout);
    if (more) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no more than " << accepted(state) - before << " reports of "
                                         << count << " forwarded: " << state.dump();
}

void expectDriverLetGo(VirtualDriver& driver, bool byWatchdog) {
    expectNothingHeld(driver, byWatchdog, [](const json& s) { return s["openClients"] == 0; });
}

void expectReleasedByWatchdog(VirtualDriver& driver, const std::string& device) {
    auto [released, state] = waitForDriver(driver, nothingHeld);
    ASSERT_TRUE(released) << state.dump();
    for (const char* each : {"trackpad", "mouse"}) {
        // The counts are exact. For "mouse" the trackpad must show 0 and the mouse 1, so a second
        // release of the same device fails too.
        EXPECT_EQ(state[each]["watchdogReleases"], each == device ? 1 : 0) << each << " " << state.dump();
    }
}

std::function<bool(const HelperStatus&)> inState(State state, const std::string& detail) {
    // Both values are captured by copy because the returned function outlives the arguments.
    return [state, detail](const HelperStatus& s) { return s.state == state && startsWith(s.detail, detail); };
}

std::vector<std::string> descriptors(pid_t pid) {
    std::vector<std::string> open;
    std::error_code error;
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    // With the error_code overload, a process that has gone gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        std::error_code ignored;
        // A descriptor may close between the listing and this read; its target is then blank, but
        // the entry still counts.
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

std::pair<bool, std::vector<std::string>> waitForDescriptors(pid_t pid, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::vector<std::string> now;
    do {
        now = descriptors(pid);
        // Only the number of entries is compared; the listing itself is there for the failure
        // message.
        if (now.size() == count) return {true, now};
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return {false, now};
}

std::string children(pid_t pid) {
    // The pid appears twice because the main thread's task id equals the process id.
    return readText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
}

void expectDescriptorsBackTo(pid_t pid, const std::vector<std::string>& baseline) {
    auto [back, now] = waitForDescriptors(pid, baseline.size());
    EXPECT_TRUE(back) << "descriptors before:\n" << listed(baseline) << "after:\n" << listed(now);
    EXPECT_TRUE(eventually([&] { return children(pid).empty(); })) << "children: " << children(pid);
}

std::string stopName(Stop stop) {
    switch (stop) {
    case Stop::nothingHeld: return "NothingHeld";
    case Stop::watchdogReleases: return "WatchdogReleases";
    case Stop::neverStarted: return "NeverStarted";
    }
    return "Stop";
}

Rig::Rig(const std::vector<std::string>& driverArguments) : driver(driverArguments) {}

ChildProcess& Rig::foreground(const std::string& port) {
    // The new ChildProcess is built before the assignment destroys the former one, so on a second
    // call both objects exist for a moment.
    helper = std::make_unique<ChildProcess>(helperProgram, std::vector<std::string>{"--port", port});
    return *helper;
}

ChildProcess& Rig::service(const std::map<std::string, std::string>& environment) {
    helper = std::make_unique<ChildProcess>(helperProgram, std::vector<std::string>{"--service"}, environment);
    return *helper;
}

::testing::AssertionResult Rig::serviceRunningOn(const ScriptedBridge& bridge) {
    // The console is published before the service starts. Its id is dropped here, so a test that
    // unplugs it later has to call plugIn itself.
    plugIn(bridge.path());
    service();
    if (waitForStatus(runningOn(bridge.path()))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the service never ran on " << bridge.path() << "\n" << story();
}

void Rig::takeHold() { writeText(state.file("console-hold"), std::to_string(getpid())); }
// Harmless without a hold: remove returns false for a missing file and does not throw.
void Rig::releaseHold() { std::filesystem::remove(state.file("console-hold")); }

std::string Rig::out() { return helper->text(ChildProcess::Stream::out); }
std::string Rig::err() { return helper->text(ChildProcess::Stream::err); }
std::string Rig::story() { return "status: " + lastStatus() + "\nstdout:\n" + out() + "\nstderr:\n" + err(); }

void Rig::expectEnded(const Ending& ending) {
    // The exit comes first, so that a helper still cleaning up is not judged halfway.
    auto status = helper->waitForExit(12s);
    EXPECT_EQ(status.code, ending.code) << story();
    EXPECT_FALSE(std::filesystem::exists(HelperStatus::url()));
    const auto& errors = helper->lines(ChildProcess::Stream::err);
    if (ending.error.empty()) {
        EXPECT_TRUE(errors.empty()) << story();
    } else {
        // The emptiness test must stay in front, as back() on an empty vector is undefined.
        // Earlier error lines may say anything; only the last one is compared.
        EXPECT_TRUE(!errors.empty() && startsWith(errors.back(), ending.error)) << story();
    }
    const auto& printed = helper->lines(ChildProcess::Stream::out);
    auto stopped = std::find_if(printed.begin(), printed.end(),
                                [](const std::string& line) { return startsWith(line, "Helper stopped; "); });
    switch (ending.stop) {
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

// Looks once and does not wait, so the line must have been written before the call.
void Rig::expectLogged(ChildProcess::Stream stream, const std::string& text) {
    const auto& lines = helper->lines(stream);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return startsWith(line, text); }))
        << "no line beginning with " << text << "\n" << story();
}

void Rig::expectPrinted(const std::string& line) {
    if (!line.empty()) expectLogged(ChildProcess::Stream::out, line);
}

void Rig::expectPublished(State published, const std::string& detail) {
    auto status = waitForStatus(inState(published, detail));
    // Leaves the method when no status came, because the checks below read through it.
    ASSERT_TRUE(status) << "waiting for " << HelperStatus::stateName(published) << " " << detail << "\n" << story();
    EXPECT_EQ(status->pid, helper->pid());
    EXPECT_FALSE(status->port);  // only a running helper names its console
    // The status file and standard error are separate channels, so the line gets a wait of its
    // own. Its beginning and end are fixed, and the text between them is free.
    EXPECT_TRUE(helper->waitForLine(ChildProcess::Stream::err, [&](const std::string& line) {
        return startsWith(line, "CorvaneInput: " + detail) && line.ends_with("; trying again.");
    }, 2s)) << story();
}

void Rig::stopService(bool watchdogActed) {
    helper->sendSignal(SIGTERM);
    auto status = helper->waitForExit(5s);
    EXPECT_EQ(status.code, 0) << story();
    EXPECT_FALSE(std::filesystem::exists(HelperStatus::url())) << lastStatus();
    EXPECT_FALSE(std::filesystem::exists(state.file("console.sock")));
    // Checked last, once the process has ended. `watchdogActed` lifts the demand that the watchdog
    // released nothing.
    expectDriverLetGo(driver, watchdogActed);
}

} // namespace corvane::testing
