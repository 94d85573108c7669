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

void publish(State state, const std::string& detail) {
    HelperStatus status;
    status.state = state;
    status.detail = detail;
    status.pid = static_cast<std::int32_t>(getpid());
    if (!publishesStatus) return;
    if (published == status) return;
    published = status;
    status.write(HelperStatus::url());
}

void wait(std::uint64_t micros) {
    const std::uint64_t deadline = platform::uptimeMicroseconds() + micros;
    if (stopSignal != 0) throw Finish{};
    while (platform::uptimeMicroseconds() < deadline) {
        // A hold taken while we wait must be answered at once, unless we already yielded.
        if (ConsoleHold::isHeld() && (!published || published->state != State::yielded)) return;
        usleep(napMicros);
        if (stopSignal != 0) throw Finish{};
    }
}

// How one attempt ended: what to publish and print, and how long to wait.
struct Outcome {
    bool finish = false;
    std::uint64_t waitMicros = oneSecond;
    bool singleDevice = false;
};

Outcome report(State state, const std::string& description) {
    publish(state, description);
    diagnostic("CorvaneInput: " + description + "; trying again.", true);
    return {};
}

// What watches every run of this service (a trace, a recording); set by serve.
RunWatchers watchers;

Outcome attempt(const BridgeConsole::Console& console, bool dryRun, ConsoleRelay* relay, bool portGiven) {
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
        return report(error.busy() ? State::consoleBusy : State::searching, error.description());
    } catch (const NativeDeviceError& error) {
        return report(error.which() == NativeDeviceError::Case::notEntitled ? State::refused : State::noDriver,
                      error.description());
    } catch (const std::exception& error) {
        return report(State::searching, error.what());
    }
}

void run(const std::optional<std::string>& port, bool dryRun, ConsoleRelay* relay) {
    std::set<std::uint64_t> singleDevice;
    if (stopSignal != 0) return;
    for (;;) {
        if (startedFrom) {
            auto identity = executableIdentity();
            if (!identity || *identity != *startedFrom) {
                diagnostic("Corvane was updated; restarting the helper.");
                return;
            }
        }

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
            auto chosen = std::find_if(consoles.begin(), consoles.end(),
                                       [&](const auto& c) { return !singleDevice.contains(c.id); });
            if (chosen == consoles.end()) {
                publish(State::otherFirmware, "Every connected bridge serves one device.");
            } else {
                publish(State::connecting, "Connecting to the bridge.");
                if (ConsoleHold::isHeld()) {
                    publish(State::yielded, "The setup app is using the bridge.");
                    if (stopSignal != 0) return;
                    continue;
                }
                Outcome outcome = attempt(*chosen, dryRun, relay, port.has_value());
                if (outcome.finish) return;
                if (outcome.singleDevice) singleDevice.insert(chosen->id);
                waitMicros = outcome.waitMicros;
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
    serviceLog::keepDroppedOutput();  // macOS: launchd would drop what the service prints
    std::unique_ptr<ConsoleRelay> relay = ConsoleRelay::create(ConsoleRelay::defaultPath());
    try {
        run(port, dryRun, relay.get());
    } catch (const Finish&) {
    }
    relay.reset();
    if (publishesStatus) std::remove(HelperStatus::url().c_str());
}

} // namespace corvane
