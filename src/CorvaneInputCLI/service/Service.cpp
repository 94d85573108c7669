// The background service: pass after pass it finds a bridge, runs one Runtime on it, and
// publishes why the attempt ended before trying again.
#include "CorvaneInputCLI/service/Service.h"

#include "CorvaneInput/bridge/BridgeSerialPort.h"
#include "CorvaneInput/coordination/BridgeDiscovery.h"
#include "CorvaneInput/coordination/ConsoleHold.h"
#include "CorvaneInput/coordination/ConsoleRelay.h"
#include "CorvaneInput/coordination/HelperStatus.h"
#include "CorvaneInput/coordination/ServiceLock.h"
#include "CorvaneInput/coordination/StateDirectory.h"
#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInputCLI/output/LoopOutputs.h"
#include "CorvaneInputCLI/process/Failure.h"
#include "CorvaneInputCLI/output/StandardStreams.h"
#include "CorvaneInputCLI/process/StopSignal.h"
#include "CorvaneInputCLI/process/ExecutableIdentity.h"
#include "CorvaneInputCLI/runtime/Runtime.h"
#include "CorvaneInputCLI/service/ServiceLog.h"
#include "CorvaneInputCLI/service/StatusPublisher.h"

#include <algorithm>
#include <cstdio>
#include <poll.h>
#include <map>
#include <set>
#include <unistd.h>

namespace corvane {

namespace {

using State = HelperStatus::State;

constexpr std::uint64_t oneSecond = 1000000;
constexpr std::uint64_t tenSeconds = 10000000;
constexpr int napMillis = 50;

// How one attempt ended: what to publish and print, and how long to wait.
struct Outcome {
    bool finish = false;
    std::uint64_t waitMicros = oneSecond;
    bool singleDevice = false;
    // The bridge could not be used, and another one may be: the next one is tried at once and
    // this failure is told only when it was the last.
    bool passOn = false;
    State state = State::searching;
    std::string description = {};
    std::string owners = {};  // who has the console open, where lsof named them
};

// One connection, from opening the console to its end: how it ended, and whether the bridge's
// input stream became ready in it.
struct Connection {
    std::optional<Runtime::End> end;
    std::optional<Failure> failure;
    bool streamed = false;
};

// The attempt's end by the failure's kind. A failure of the bridge before its stream became
// ready (it could not be opened or configured, it stayed silent, it serves one device, it
// answered and never streamed) lets another bridge try.
Outcome classify(const Connection& connection, bool portGiven) {
    if (!connection.failure) return {.finish = connection.end == Runtime::End::quit};
    const Failure& failure = *connection.failure;
    Outcome outcome{.passOn = !connection.streamed && failure.bridge,
                    .state = failure.state,
                    .description = failure.description,
                    .owners = failure.owners};
    if (failure.state == State::otherFirmware) {
        if (portGiven) {
            outcome.waitMicros = tenSeconds;
        } else {
            outcome.singleDevice = true;
            outcome.waitMicros = 0;
        }
    }
    return outcome;
}

// Prints `problem` when it differs from what was told last; none says nothing.
void tellOnChange(std::optional<std::string>& told, std::optional<std::string> problem) {
    if (problem && problem != told) diagnostic("CorvaneInput: " + *problem, true);
    told = std::move(problem);
}

class Supervisor : public ServiceDuties {
public:
    Supervisor(const std::optional<std::string>& port, bool dryRun, const OpenWatchers& openWatchers)
        : port_(port), dryRun_(dryRun), openWatchers_(openWatchers) {}

    void serve();

    void running(const HelperStatus& status) override { publisher_.publish(status); }
    bool consoleHeld() override { return ConsoleHold::isHeld(); }
    Standing check() override;

private:
    bool updated() const;
    void publish(State state, const std::string& detail);
    void report(const Outcome& outcome);
    void tellPassedOn(const BridgeConsole::Console& console, const Outcome& outcome);
    bool keepStateDirectory();
    bool ownsStateDirectory();
    // Waits, answering a hold at once; false when a stop was asked for.
    bool wait(std::uint64_t micros);
    Connection connect(const BridgeConsole::Console& console);
    // One pass over the bridges; how long to wait before the next, none to finish.
    std::optional<std::uint64_t> pass();

    const std::optional<std::string>& port_;
    bool dryRun_;
    const OpenWatchers& openWatchers_;
    ServiceLock lock_;
    StatusPublisher publisher_;
    std::unique_ptr<ConsoleRelay> relay_;
    RunWatchers watchers_;
    // The state last published, whether or not its write went through.
    std::optional<State> announced_;
    std::set<std::uint64_t> singleDevice_;
    std::optional<std::string> socketProblem_;
    std::optional<std::string> directoryProblem_;
    std::string toldOwners_;
    // What was told of each bridge that passed the turn on, by its id.
    std::map<std::uint64_t, std::string> toldPassedOn_;
    bool started_ = false;
};

bool Supervisor::updated() const {
    if (!startedFrom) return false;
    auto identity = executableIdentity();
    return !identity || *identity != *startedFrom;
}

ServiceDuties::Standing Supervisor::check() {
    if (updated()) return Standing::updated;
    return keepStateDirectory() ? Standing::carryOn : Standing::handedOver;
}

void Supervisor::publish(State state, const std::string& detail) {
    HelperStatus status;
    status.state = state;
    status.detail = detail;
    status.pid = static_cast<std::int32_t>(getpid());
    announced_ = state;
    publisher_.publish(status);
}

void Supervisor::report(const Outcome& outcome) {
    publish(outcome.state, outcome.description);
    // A service that is ending tries nothing again.
    diagnostic("CorvaneInput: " + outcome.description + (stopSignal != 0 ? "" : "; trying again."), true);
    // Who has the console open is told when it changes: the retry line repeats every second, and
    // the owner stays the same until the user acts.
    if (!outcome.owners.empty() && outcome.owners != toldOwners_) diagnostic("CorvaneInput: " + outcome.owners, true);
    toldOwners_ = outcome.owners;
}

// Why a bridge was skipped, told once for as long as it fails the same way: the status names
// only the failure of a pass in which no bridge could be used.
void Supervisor::tellPassedOn(const BridgeConsole::Console& console, const Outcome& outcome) {
    std::string& told = toldPassedOn_[console.id];
    if (told == outcome.description) return;
    told = outcome.description;
    diagnostic("CorvaneInput: " + console.path + ": " + outcome.description, true);
}

// Looks whether the state directory is still ours. One that was removed is made again and gets
// the relay's socket and the last status anew. False when another service took it over: from
// then on nothing is published there, and the next pass waits for the lock again.
bool Supervisor::keepStateDirectory() {
    switch (lock_.check()) {
    case ServiceLock::Standing::kept: return true;
    case ServiceLock::Standing::lost:
        publisher_.forget();
        announced_.reset();
        return false;
    case ServiceLock::Standing::renewed:
        if (relay_) relay_->rebind();
        publisher_.republish();
        return true;
    }
    return true;
}

// Whether this process may use the state directory now: a private one, and no other service
// on it. Says once why not, and again when the reason changes.
bool Supervisor::ownsStateDirectory() {
    if (lock_.held()) return keepStateDirectory();
    if (auto refusal = StateDirectory::directoryRefusal(HelperStatus::directory())) {
        tellOnChange(directoryProblem_, *refusal + "; trying again.");
        return false;
    }
    std::optional<std::int32_t> holder;
    if (!lock_.take(holder)) {
        tellOnChange(directoryProblem_, lock_.refusal() ? *lock_.refusal() + "; trying again."
                                                        : std::string("Another helper") +
                                                              (holder ? " (pid " + std::to_string(*holder) + ")" : "") +
                                                              " is serving the state directory " +
                                                              HelperStatus::directory() + "; waiting until it ends.");
        return false;
    }
    directoryProblem_.reset();
    // Taken again after it was lost: the relay's socket went with the directory it was in.
    if (relay_) relay_->rebind();
    return true;
}

bool Supervisor::wait(std::uint64_t micros) {
    const std::uint64_t start = platform::uptimeMicroseconds();
    const std::uint64_t deadline = start + micros;
    std::uint64_t nextCheck = start + oneSecond;
    if (stopSignal != 0) return false;
    while (platform::uptimeMicroseconds() < deadline) {
        // A hold taken while we wait must be answered at once, unless we already yielded.
        // Only the service that serves the directory answers it: a waiting one never published.
        if (lock_.held() && ConsoleHold::isHeld() && announced_ != State::yielded) return true;
        if (platform::uptimeMicroseconds() >= nextCheck) {
            if (!keepStateDirectory()) return true;
            nextCheck += oneSecond;
        }
        // The nap is spent waiting for room for the outputs' waiting bytes.
        std::vector<pollfd> fds;
        loopOutputs::addPollFds(fds);
        (void)poll(fds.data(), static_cast<nfds_t>(fds.size()), napMillis);
        loopOutputs::flush(fds);
        if (stopSignal != 0) return false;
    }
    return true;
}

Connection Supervisor::connect(const BridgeConsole::Console& console) {
    Connection connection;
    // The port outlives the run on it; the devices are made first, so a missing driver is told
    // before the console is taken.
    std::optional<BridgeSerialPort> port;
    std::optional<Runtime> runtime;
    try {
        DeviceEndpoints devices = DeviceEndpoints::open(EndpointFactory::native(), dryRun_);
        port.emplace(console.path);
        runtime.emplace(*port, std::move(devices),
                        RunSettings{.dryRun = dryRun_, .relay = relay_.get(), .duties = this, .watchers = watchers_});
        connection.end = runtime->run();
    } catch (const std::exception& error) {
        connection.failure = Failure::of(error);
    }
    connection.streamed = runtime && runtime->conversation().streamed();
    return connection;
}

std::optional<std::uint64_t> Supervisor::pass() {
    if (updated()) {
        diagnostic(std::string(updatedNotice));
        return std::nullopt;
    }

    // Nothing in the directory is read or written, and no bridge is opened, until it is ours.
    if (!ownsStateDirectory()) return oneSecond;
    if (!started_) {
        if (openWatchers_) watchers_ = openWatchers_();
        serviceLog::keepDroppedOutput();  // macOS: launchd would drop what the service prints
        relay_ = ConsoleRelay::create(ConsoleRelay::defaultPath());
        started_ = true;
    }

    // Says why no driver or bridge can be found when the IOKit socket is dead (Linux); a dry
    // run on a given port needs neither.
    tellOnChange(socketProblem_, port_ && dryRun_ ? std::nullopt : platform::iokitSocketProblem());
    std::vector<BridgeConsole::Console> consoles =
        port_ ? std::vector<BridgeConsole::Console>{{*port_, 0}} : BridgeConsole::consoles();
    std::erase_if(singleDevice_, [&](std::uint64_t id) {
        return std::none_of(consoles.begin(), consoles.end(), [id](const auto& c) { return c.id == id; });
    });

    if (ConsoleHold::isHeld()) {
        publish(State::yielded, "The setup app is using the bridge.");
        return oneSecond;
    }
    if (consoles.empty()) {
        publish(State::searching, "No bridge is connected to this Mac.");
        return oneSecond;
    }
    std::vector<BridgeConsole::Console> candidates;
    std::copy_if(consoles.begin(), consoles.end(), std::back_inserter(candidates),
                 [&](const auto& c) { return !singleDevice_.contains(c.id); });
    if (candidates.empty()) publish(State::otherFirmware, "Every connected bridge serves one device.");
    // A bridge that cannot be used passes the turn to the next one in the same pass; only
    // when none could be used is the last failure told.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        publish(State::connecting, "Connecting to the bridge.");
        if (ConsoleHold::isHeld()) {
            publish(State::yielded, "The setup app is using the bridge.");
            return 0;
        }
        const Outcome outcome = classify(connect(candidates[i]), port_.has_value());
        if (outcome.finish) return std::nullopt;
        // The directory is another service's now: nothing to tell there.
        if (!lock_.held()) return 0;
        if (outcome.singleDevice) singleDevice_.insert(candidates[i].id);
        if (outcome.passOn && i + 1 < candidates.size() && stopSignal == 0) {
            tellPassedOn(candidates[i], outcome);
            continue;
        }
        if (!outcome.passOn) toldPassedOn_.erase(candidates[i].id);
        if (!outcome.description.empty()) report(outcome);
        return outcome.waitMicros;
    }
    return oneSecond;
}

void Supervisor::serve() {
    if (stopSignal != 0) return;
    while (auto waitMicros = pass()) {
        if (!wait(*waitMicros) || stopSignal != 0) break;
    }
    relay_.reset();
    // Without the lock the status file is another service's.
    if (lock_.held()) std::remove(HelperStatus::url().c_str());
}

} // namespace

void serve(const std::optional<std::string>& port, bool dryRun, const OpenWatchers& openWatchers) {
    installStopHandlers();
    Supervisor(port, dryRun, openWatchers).serve();
}

} // namespace corvane
