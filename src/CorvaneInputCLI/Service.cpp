// The background service: pass after pass it finds a bridge, runs one Runtime on it, and
// publishes why the attempt ended before trying again.
#include "CorvaneInputCLI/Service.h"

#include "CorvaneInput/BridgeSerialPort.h"
#include "CorvaneInput/ConsoleRelay.h"
#include "CorvaneInput/HelperStatus.h"
#include "CorvaneInput/NativeTrackpadDevice.h"
#include "CorvaneInput/Platform.h"
#include "CorvaneInputCLI/Process.h"
#include "CorvaneInputCLI/Runtime.h"
#include "CorvaneInputCLI/ServiceLog.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unistd.h>

namespace corvane {

namespace {

using State = HelperStatus::State;

constexpr std::uint64_t oneSecond = 1000000;
constexpr std::uint64_t tenSeconds = 10000000;
constexpr useconds_t napMicros = 50000;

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

void wait(std::uint64_t micros) {
    const std::uint64_t deadline = platform::uptimeMicroseconds() + micros;
    if (stopSignal != 0) throw Finish{};
    while (platform::uptimeMicroseconds() < deadline) {
        // A hold taken while we wait must be answered at once, unless we already yielded.
        if (ConsoleHold::isHeld() && announced != State::yielded) return;
        usleep(napMicros);
        if (stopSignal != 0) throw Finish{};
    }
}

// How one attempt ended: what to publish and print, and how long to wait.
struct Outcome {
    bool finish = false;
    std::uint64_t waitMicros = oneSecond;
    bool singleDevice = false;
    bool busy = false;  // the console is another process's, and the next bridge may be free
};

Outcome report(State state, const std::string& description) {
    publish(state, description);
    diagnostic("CorvaneInput: " + description + "; trying again.", true);
    return {};
}

// Who has the console open, told when it changes: the retry line repeats every second, and
// the owner stays the same until the user acts.
void tellOwners(const std::string& owners) {
    static std::string told;
    if (!owners.empty() && owners != told) diagnostic("CorvaneInput: " + owners, true);
    told = owners;
}

// `othersLeft`: a busy console is passed over in silence, for the next bridge to be tried.
// What watches every run of this service (a trace, a recording); set by serve.
RunWatchers watchers;

Outcome attempt(const BridgeConsole::Console& console, bool dryRun, ConsoleRelay* relay, bool portGiven,
                bool othersLeft) {
    try {
        Runtime runtime(console.path, dryRun, std::nullopt, relay);
        runtime.watch(watchers);
        runtime.run();
        if (runtime.quitRequested()) return {true, 0, false};
        return {};
    } catch (const RuntimeError& error) {
        Outcome outcome = report(error.state(), error.description());
        if (error.state() == State::otherFirmware) {
            if (portGiven) {
                outcome.waitMicros = tenSeconds;
            } else {
                outcome.singleDevice = true;
                outcome.waitMicros = 0;
            }
        }
        return outcome;
    } catch (const PortError& error) {
        if (error.busy() && othersLeft) return {.busy = true};
        Outcome outcome = report(error.busy() ? State::consoleBusy : State::searching, error.description());
        tellOwners(error.owners());
        return outcome;
    } catch (const NativeDeviceError& error) {
        return report(error.which() == NativeDeviceError::Case::notEntitled ? State::refused : State::noDriver,
                      error.description());
    } catch (const std::exception& error) {
        return report(State::searching, error.what());
    }
}

// Prints `problem` when it differs from what was told last; none says nothing.
void tellOnChange(std::optional<std::string>& told, std::optional<std::string> problem) {
    if (problem && problem != told) diagnostic("CorvaneInput: " + *problem, true);
    told = std::move(problem);
}

// Whether this process may use the state directory now: a private one, and no other service
// on it. Says once why not, and again when the reason changes.
bool ownsStateDirectory(ServiceLock& lock, std::optional<std::string>& told) {
    if (auto refusal = stateFiles::directoryRefusal(HelperStatus::directory())) {
        tellOnChange(told, *refusal + "; trying again.");
        return false;
    }
    std::optional<std::int32_t> holder;
    if (!lock.take(holder)) {
        tellOnChange(told, std::string("Another helper") + (holder ? " (pid " + std::to_string(*holder) + ")" : "") +
                               " is serving this state directory; waiting until it ends.");
        return false;
    }
    told.reset();
    return true;
}

void run(const std::optional<std::string>& port, bool dryRun, ServiceLock& lock,
         std::unique_ptr<ConsoleRelay>& relay) {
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
        if (!ownsStateDirectory(lock, directoryProblem)) {
            wait(oneSecond);
            continue;
        }
        if (!relayMade) {
            serviceLog::keepDroppedOutput();  // macOS: launchd would drop what the service prints
            relay = ConsoleRelay::create(ConsoleRelay::defaultPath());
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
            // A console another process owns passes the turn to the next bridge; only when none
            // could be opened is the console reported busy.
            for (std::size_t i = 0; i < candidates.size(); ++i) {
                publish(State::connecting, "Connecting to the bridge.");
                if (ConsoleHold::isHeld()) {
                    publish(State::yielded, "The setup app is using the bridge.");
                    waitMicros = 0;
                    break;
                }
                Outcome outcome =
                    attempt(candidates[i], dryRun, relay.get(), port.has_value(), i + 1 < candidates.size());
                if (outcome.finish) return;
                if (outcome.busy) continue;
                if (outcome.singleDevice) singleDevice.insert(candidates[i].id);
                waitMicros = outcome.waitMicros;
                break;
            }
        }
        wait(waitMicros);
        if (stopSignal != 0) return;
    }
}

} // namespace

void serve(const std::optional<std::string>& port, bool dryRun, const RunWatchers& runWatchers) {
    watchers = runWatchers;
    installStopHandlers();
    publishesStatus = true;
    announced.reset();
    ServiceLock lock;
    std::unique_ptr<ConsoleRelay> relay;
    try {
        run(port, dryRun, lock, relay);
    } catch (const Finish&) {
    }
    relay.reset();
    // Without the lock the status file is another service's.
    if (publishesStatus && lock.held()) std::remove(HelperStatus::url().c_str());
}

} // namespace corvane
