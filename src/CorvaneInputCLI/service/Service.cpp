// The background service: pass after pass it finds a bridge, runs one Runtime on it, and
// publishes why the attempt ended before trying again.
#include "CorvaneInputCLI/service/Service.h"

#include "CorvaneInput/bridge/BridgeSerialPort.h"
#include "CorvaneInput/coordination/ConsoleRelay.h"
#include "CorvaneInput/coordination/HelperStatus.h"
#include "CorvaneInput/driver/NativeTrackpadDevice.h"
#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInputCLI/output/LoopOutputs.h"
#include "CorvaneInputCLI/process/Process.h"
#include "CorvaneInputCLI/runtime/Runtime.h"
#include "CorvaneInputCLI/service/ServiceLog.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <poll.h>
#include <set>
#include <unistd.h>

namespace corvane {

namespace {

using State = HelperStatus::State;

constexpr std::uint64_t oneSecond = 1000000;
constexpr std::uint64_t tenSeconds = 10000000;
constexpr int napMillis = 50;

// Thrown inside a pass to finish the service from wherever the stop was noticed.
struct Finish {};

// The state the supervisor last published, whether or not its write went through.
std::optional<State> announced;

void publish(State state, const std::string& detail) {
    HelperStatus status;
    status.state = state;
    status.detail = detail;
    status.pid = static_cast<std::int32_t>(getpid());
    announced = state;
    publishStatus(status);
}

// The state directory's lock and the relay in it, for the checks that keep them in place.
ServiceLock* directoryLock = nullptr;
ConsoleRelay* relay = nullptr;

// Ends a run whose state directory another service took over.
struct DirectoryLost : Error {
    DirectoryLost() : Error("Another helper took over the state directory.") {}
};

// Looks whether the state directory is still ours. One that was removed is made again and gets
// the relay's socket and the last status anew. False when another service took it over: from
// then on nothing is published there, and the next pass waits for the lock again.
bool keepStateDirectory() {
    switch (directoryLock->check()) {
    case ServiceLock::Standing::kept: return true;
    case ServiceLock::Standing::lost:
        published.reset();
        announced.reset();
        return false;
    case ServiceLock::Standing::renewed:
        if (relay) relay->rebind();
        if (auto last = published) {
            published.reset();
            publishStatus(*last);
        }
        return true;
    }
    return true;
}

void wait(std::uint64_t micros) {
    const std::uint64_t start = platform::uptimeMicroseconds();
    const std::uint64_t deadline = start + micros;
    std::uint64_t nextCheck = start + oneSecond;
    if (stopSignal != 0) throw Finish{};
    while (platform::uptimeMicroseconds() < deadline) {
        // A hold taken while we wait must be answered at once, unless we already yielded.
        if (ConsoleHold::isHeld() && announced != State::yielded) return;
        if (platform::uptimeMicroseconds() >= nextCheck) {
            if (!keepStateDirectory()) return;
            nextCheck += oneSecond;
        }
        // The nap is spent waiting for room for the outputs' waiting bytes.
        std::vector<pollfd> fds;
        loopOutputs::addPollFds(fds);
        (void)poll(fds.data(), static_cast<nfds_t>(fds.size()), napMillis);
        loopOutputs::flush(fds);
        if (stopSignal != 0) throw Finish{};
    }
}

// How one attempt ended: what to publish and print, and how long to wait.
struct Outcome {
    bool finish = false;
    std::uint64_t waitMicros = oneSecond;
    bool singleDevice = false;
    // The bridge could not be used, and another one may be: the next one is tried at once and
    // this failure is told only when it was the last.
    bool passOn = false;
    State state = State::searching;
    std::string description;
    std::string owners = {};  // who has the console open, where lsof named them
};

// Who has the console open, told when it changes: the retry line repeats every second, and
// the owner stays the same until the user acts.
void tellOwners(const std::string& owners) {
    static std::string told;
    if (!owners.empty() && owners != told) diagnostic("CorvaneInput: " + owners, true);
    told = owners;
}

void report(const Outcome& outcome) {
    publish(outcome.state, outcome.description);
    diagnostic("CorvaneInput: " + outcome.description + "; trying again.", true);
    tellOwners(outcome.owners);
}

// What watches every run of this service (a trace, a recording); set by serve.
RunWatchers watchers;

// One connection, from opening the console to its end: the error that ended it, if any, and
// whether the bridge offered combined input before.
struct Connection {
    std::exception_ptr error;
    bool quit = false;
    bool answered = false;
};

Connection connect(const BridgeConsole::Console& console, bool dryRun) {
    Connection connection;
    std::optional<Runtime> runtime;
    try {
        runtime.emplace(console.path, dryRun, std::nullopt, relay);
        runtime->watch(watchers);
        runtime->keepEverySecond([] {
            if (!keepStateDirectory()) throw DirectoryLost();
        });
        runtime->run();
        connection.quit = runtime->quitRequested();
    } catch (...) {
        connection.error = std::current_exception();
    }
    connection.answered = runtime && runtime->combined();
    return connection;
}

// The attempt's end by the error's kind. A failure of the bridge before it answered (it could
// not be opened or configured, it stayed silent, it serves one device) lets another bridge try;
// the driver's failures and the setup app's hold concern every bridge alike.
Outcome classify(const Connection& connection, bool portGiven) {
    if (!connection.error) {
        Outcome ended;
        ended.finish = connection.quit;
        return ended;
    }
    const bool bridgeUnused = !connection.answered;
    try {
        std::rethrow_exception(connection.error);
    } catch (const RuntimeError& error) {
        Outcome outcome{.state = error.state(), .description = error.description()};
        if (error.state() == State::otherFirmware) {
            if (portGiven) {
                outcome.waitMicros = tenSeconds;
            } else {
                outcome.singleDevice = true;
                outcome.waitMicros = 0;
            }
        }
        outcome.passOn = bridgeUnused && error.state() != State::yielded;
        return outcome;
    } catch (const PortError& error) {
        return {.passOn = bridgeUnused,
                .state = error.busy() ? State::consoleBusy : State::searching,
                .description = error.description(),
                .owners = error.owners()};
    } catch (const NativeDeviceError& error) {
        return {.state = error.which() == NativeDeviceError::Case::notEntitled ? State::refused : State::noDriver,
                .description = error.description()};
    } catch (const std::exception& error) {
        return {.passOn = bridgeUnused, .state = State::searching, .description = error.what()};
    }
}

// Prints `problem` when it differs from what was told last; none says nothing.
void tellOnChange(std::optional<std::string>& told, std::optional<std::string> problem) {
    if (problem && problem != told) diagnostic("CorvaneInput: " + *problem, true);
    told = std::move(problem);
}

// Whether this process may use the state directory now: a private one, and no other service
// on it. Says once why not, and again when the reason changes.
bool ownsStateDirectory(std::optional<std::string>& told) {
    if (directoryLock->held()) return keepStateDirectory();
    if (auto refusal = stateFiles::directoryRefusal(HelperStatus::directory())) {
        tellOnChange(told, *refusal + "; trying again.");
        return false;
    }
    std::optional<std::int32_t> holder;
    if (!directoryLock->take(holder)) {
        tellOnChange(told, std::string("Another helper") + (holder ? " (pid " + std::to_string(*holder) + ")" : "") +
                               " is serving this state directory; waiting until it ends.");
        return false;
    }
    told.reset();
    // Taken again after it was lost: the relay's socket went with the directory it was in.
    if (relay) relay->rebind();
    return true;
}

void run(const std::optional<std::string>& port, bool dryRun, const OpenWatchers& openWatchers,
         std::unique_ptr<ConsoleRelay>& ownRelay) {
    std::set<std::uint64_t> singleDevice;
    std::optional<std::string> socketProblem;
    std::optional<std::string> directoryProblem;
    bool relayMade = false;
    if (stopSignal != 0) return;
    for (;;) {
        if (startedFrom) {
            auto identity = executableIdentity();
            if (!identity || *identity != *startedFrom) {
                diagnostic("Corvane was updated; restarting the helper.");
                return;
            }
        }

        // Nothing in the directory is read or written, and no bridge is opened, until it is ours.
        if (!ownsStateDirectory(directoryProblem)) {
            wait(oneSecond);
            continue;
        }
        if (!relayMade) {
            if (openWatchers) watchers = openWatchers();
            serviceLog::keepDroppedOutput();  // macOS: launchd would drop what the service prints
            ownRelay = ConsoleRelay::create(ConsoleRelay::defaultPath());
            relay = ownRelay.get();
            relayMade = true;
        }

        // Says why no driver or bridge can be found when the IOKit socket is dead (Linux); a dry
        // run on a given port needs neither.
        tellOnChange(socketProblem, port && dryRun ? std::nullopt : platform::iokitSocketProblem());
        std::vector<BridgeConsole::Console> consoles =
            port ? std::vector<BridgeConsole::Console>{{*port, 0}} : BridgeConsole::consoles();
        std::erase_if(singleDevice, [&](std::uint64_t id) {
            return std::none_of(consoles.begin(), consoles.end(), [id](const auto& c) { return c.id == id; });
        });

        std::uint64_t waitMicros = oneSecond;
        if (ConsoleHold::isHeld()) {
            publish(State::yielded, "The setup app is using the bridge.");
        } else if (consoles.empty()) {
            publish(State::searching, "No bridge is connected to this Mac.");
        } else {
            std::vector<BridgeConsole::Console> candidates;
            std::copy_if(consoles.begin(), consoles.end(), std::back_inserter(candidates),
                         [&](const auto& c) { return !singleDevice.contains(c.id); });
            if (candidates.empty()) publish(State::otherFirmware, "Every connected bridge serves one device.");
            // A bridge that cannot be used passes the turn to the next one in the same pass; only
            // when none could be used is the last failure told.
            for (std::size_t i = 0; i < candidates.size(); ++i) {
                publish(State::connecting, "Connecting to the bridge.");
                if (ConsoleHold::isHeld()) {
                    publish(State::yielded, "The setup app is using the bridge.");
                    waitMicros = 0;
                    break;
                }
                Outcome outcome = classify(connect(candidates[i], dryRun), port.has_value());
                if (outcome.finish) return;
                if (!directoryLock->held()) {
                    waitMicros = 0;  // the directory is another service's now: nothing to tell there
                    break;
                }
                if (outcome.singleDevice) singleDevice.insert(candidates[i].id);
                if (outcome.passOn && i + 1 < candidates.size() && stopSignal == 0) continue;
                if (!outcome.description.empty()) report(outcome);
                waitMicros = outcome.waitMicros;
                break;
            }
        }
        wait(waitMicros);
        if (stopSignal != 0) return;
    }
}

} // namespace

void serve(const std::optional<std::string>& port, bool dryRun, const OpenWatchers& openWatchers) {
    watchers = {};
    installStopHandlers();
    publishesStatus = true;
    announced.reset();
    ServiceLock serviceLock;
    directoryLock = &serviceLock;
    std::unique_ptr<ConsoleRelay> ownRelay;
    try {
        run(port, dryRun, openWatchers, ownRelay);
    } catch (const Finish&) {
    }
    relay = nullptr;
    ownRelay.reset();
    // Without the lock the status file is another service's.
    if (publishesStatus && serviceLock.held()) std::remove(HelperStatus::url().c_str());
    directoryLock = nullptr;
}

} // namespace corvane
