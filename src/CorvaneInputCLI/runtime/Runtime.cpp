// The foreground loop: one connection to the bridge console, polled every 8 ms.
#include "CorvaneInputCLI/runtime/Runtime.h"

#include "CorvaneInput/coordination/ConsoleHold.h"
#include "CorvaneInput/coordination/HelperStatus.h"
#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInput/platform/StopRequest.h"
#include "CorvaneInputCLI/output/LoopOutputs.h"
#include "CorvaneInputCLI/output/StandardStreams.h"
#include "CorvaneInputCLI/process/RuntimeError.h"
#include "CorvaneInputCLI/process/StopSignal.h"

#include <cerrno>
#include <poll.h>
#include <span>
#include <vector>
#include <unistd.h>

namespace corvane {

namespace {

constexpr std::uint64_t holdCheckInterval = 100000;
constexpr std::uint64_t checksPerSecond = 10;
constexpr std::uint64_t summaryInterval = 5000000;
constexpr int pollTimeoutMs = 8;
// A turn this long after the previous one means the helper itself was not running.
constexpr std::uint64_t suspensionGap = 1000000;
// How much of the console's backlog is read at once after a suspension or a hang-up: more than
// a pseudo-terminal or a serial driver holds, so the stale part cannot outlast it.
constexpr int backlogReads = 256;

// The text of the error being handled, for the run's watchers.
std::string failureText() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string counts(const Forwarder& forwarder) {
    return std::to_string(forwarder.reports()) + "; sent to the driver: " + std::to_string(forwarder.sent()) +
           "; stream resets: " + std::to_string(forwarder.interruptions()) + ".";
}

std::uint32_t randomToken() { return platform::random32(); }

// How a read of the console that did not leave it open ends the run.
[[noreturn]] void ended(ConsolePort::Standing standing) {
    if (standing == ConsolePort::Standing::closed) throw RuntimeError("Pico console closed.");
    throw RuntimeError("Console read failed.");
}

} // namespace

Runtime::Runtime(ConsolePort& console, DeviceEndpoints endpoints, RunSettings settings)
    : console_(console),
      settings_(std::move(settings)),
      clock_(settings_.clock ? settings_.clock : RuntimeClock(platform::uptimeMicroseconds)),
      forwarder_(std::move(endpoints), settings_.tokens ? settings_.tokens : TokenSource(randomToken), commands_),
      conversation_(forwarder_, commands_, settings_.watchers,
                    {.port = console.path(),
                     .dryRun = settings_.dryRun,
                     .pair = settings_.pair,
                     .relay = settings_.relay,
                     .duties = settings_.duties}) {}

Runtime::~Runtime() = default;

void Runtime::Reader::received(std::string_view bytes) {
    // Unwatched, a read costs no extra look at the clock.
    if (runtime_.settings_.watchers.any()) runtime_.settings_.watchers.received(bytes, runtime_.now());
}

void Runtime::Reader::line(std::string_view line) { runtime_.conversation_.handle(line, runtime_.now()); }

void Runtime::Reader::lost(bool overlong) { runtime_.conversation_.lost(overlong, runtime_.now()); }

void Runtime::Commands::send(std::string_view command) {
    runtime_.console_.send(command);
    runtime_.noteSent(command, runtime_.now());
}

void Runtime::noteSent(std::string_view command, std::uint64_t when) {
    settings_.watchers.sent(command, when);
}

void Runtime::begin() {
    const std::uint64_t start = now();
    settings_.watchers.started(console_.path(), start);
    conversation_.begin(start);
    lastSummary_ = start;
}

Runtime::End Runtime::run() {
    installStopHandlers();
    try {
        begin();
    } catch (...) {
        end(failureText());
        throw;
    }
    if (stopSignal != 0) {
        end();
        return End::stopped;
    }

    std::uint64_t previousTurn = now();
    // The console, standard input, the two virtual devices' requests, then the outputs with
    // bytes waiting.
    std::vector<pollfd> fds;
    constexpr std::size_t fixedFds = 4;
    try {
        while (!ending_) {
            std::uint64_t turn = now();

            // Stopped (SIGSTOP, a debugger, a paused virtual machine, a long page-in): the bridge
            // went on talking meanwhile. Its liveness and the wait for its capability move on by
            // the pause, so it is judged neither by time nobody watched nor anew; then what it
            // said is read. The stream's own heartbeat has expired and renews it once, below.
            if (turn - previousTurn > suspensionGap) {
                resume(turn - previousTurn);
                turn = now();
            }
            previousTurn = turn;

            turnTimers(turn);
            if (ending_) break;

            console_.flush();

            // poll() on macOS: XNU builds it on kqueue, and a character device takes part only when
            // its driver opts in (spec_kqfilter in XNU's spec_vnops.c; other devices answer
            // POLLNVAL). The bridge's /dev/cu.* node is IOSerialFamily's IOSerialBSDClient, a D_TTY
            // switch that opts in (cdevsw_setkqueueok when its globals are set up), so it polls as
            // a tty. Standard input is a terminal (a pty, which has its own filter), a pipe, a
            // socket or a file, all of which kqueue supports; under launchd it is /dev/null, which
            // may answer POLLNVAL, and that only stops standard input from being polled, as a
            // closed one does.
            fds.assign({{console_.fd(), POLLIN, 0},
                        {standardInputReadable() ? STDIN_FILENO : -1, POLLIN, 0},
                        {requestDescriptor(PointerDevice::trackpad), POLLIN, 0},
                        {requestDescriptor(PointerDevice::mouse), POLLIN, 0}});
            loopOutputs::addPollFds(fds);
            if (poll(fds.data(), static_cast<nfds_t>(fds.size()), pollTimeoutMs) < 0) {
                if (errno != EINTR) throw RuntimeError("Console polling failed.");
                for (pollfd& fd : fds) fd.revents = 0;
            }
            loopOutputs::flush(std::span(fds).subspan(fixedFds));
            for (std::size_t i : {2u, 3u})
                if (fds[i].revents & POLLIN) serveRequests(i == 2 ? PointerDevice::trackpad : PointerDevice::mouse);
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                // What the bridge said before it went is handled before the run ends.
                (void)console_.read(reader_, backlogReads);
                throw RuntimeError("Pico console disconnected.");
            }
            if (fds[0].revents & POLLIN) readConsole();
            if (fds[1].revents & POLLIN) readStandardInput();
            if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) stdinOpen_ = false;

            if (settings_.relay)
                for (const std::string& line : settings_.relay->receive()) conversation_.relayed(line, now());

            summarize(turn);

            if (stopSignal != 0 && !ending_) ending_ = End::stopped;
        }
    } catch (...) {
        end(failureText());
        throw;
    }
    end();
    return *ending_;
}

void Runtime::resume(std::uint64_t pause) {
    conversation_.resumed(pause);
    const ConsolePort::Standing standing = console_.read(reader_, backlogReads);
    if (standing != ConsolePort::Standing::open) ended(standing);
}

// A terminal read from a background process group stops the process (SIGTTIN): a job started
// with "&" waits until it is brought to the foreground ("fg"), and is looked at again each turn.
bool Runtime::standardInputReadable() const {
    if (!stdinOpen_) return false;
    if (!stdinTerminal_) return true;
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground < 0 || foreground == getpgrp();
}

int Runtime::requestDescriptor(PointerDevice device) const {
    const auto& endpoint = forwarder_.lane(device).endpoint;
    return endpoint ? endpoint->requestDescriptor() : -1;
}

void Runtime::serveRequests(PointerDevice device) {
    if (const auto& endpoint = forwarder_.lane(device).endpoint) endpoint->serve();
}

void Runtime::readConsole() {
    const ConsolePort::Standing standing = console_.read(reader_, 1);
    if (standing != ConsolePort::Standing::open) ended(standing);
}

// The loop's timers at the start of a turn: the service's checks, then the conversation's.
void Runtime::turnTimers(std::uint64_t turn) {
    serviceChecks(turn);
    if (ending_) return;
    conversation_.turn(turn);
}

void Runtime::serviceChecks(std::uint64_t turn) {
    ServiceDuties* duties = settings_.duties;
    if (!duties || turn < nextServiceCheck_) return;
    if (duties->consoleHeld())
        throw RuntimeError("The setup app is using the bridge.", HelperStatus::State::yielded);
    if (++serviceChecks_ % checksPerSecond == 0) {
        switch (duties->check()) {
        case ServiceDuties::Standing::carryOn: break;
        case ServiceDuties::Standing::updated:
            ending_ = End::quit;
            endNote_ = updatedNotice;
            break;
        case ServiceDuties::Standing::handedOver: ending_ = End::handedOver; break;
        }
    }
    nextServiceCheck_ = turn + holdCheckInterval;
}

void Runtime::summarize(std::uint64_t turn) {
    if (turn - lastSummary_ < summaryInterval) return;
    diagnostic("Reports: " + counts(forwarder_));
    settings_.watchers.summary(turn);
    lastSummary_ = turn;
}

void Runtime::readStandardInput() {
    char buffer[256];
    const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;  // nothing now
    if (count < 1) {
        stdinOpen_ = false;
        return;
    }
    typed_.feed(std::string_view(buffer, static_cast<std::size_t>(count)), [this](const TypedCommand& command) {
        if (!conversation_.typed(command) && !ending_) ending_ = End::quit;
    });
}

void Runtime::end(std::string_view failure) {
    beginEnding();
    if (settings_.relay) settings_.relay->drop();

    std::optional<std::string> cancel;
    if (const auto& pairing = conversation_.pairing()) cancel = "cancel " + *pairing;
    const std::string off = "input off " + std::to_string(forwarder_.token());
    console_.finish(cancel ? *cancel + "\n" + off : off);
    const std::uint64_t end = now();
    if (cancel) noteSent(*cancel, end);
    noteSent(off, end);

    try {
        forwarder_.neutralise();
        diagnostic("Helper stopped; nothing is held.");
    } catch (const std::exception& error) {
        diagnostic(std::string("Driver cleanup failed: ") + error.what(), true);
        diagnostic("Helper stopped; the driver's watchdog releases anything still held.");
    }
    diagnostic("Final reports: " + counts(forwarder_));
    settings_.watchers.summary(now());
    settings_.watchers.ended(failure.empty() ? endNote_ : failure, now());
}

} // namespace corvane
