// The foreground loop: one connection to the bridge console, polled every 8 ms.
#include "CorvaneInputCLI/runtime/Runtime.h"

#include "CorvaneInput/coordination/HelperStatus.h"
#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInputCLI/process/Process.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace corvane {

namespace {

constexpr std::uint64_t silenceLimit = 5000000;
constexpr std::uint64_t holdCheckInterval = 100000;
constexpr std::uint64_t linkPollInterval = 3000000;
constexpr std::uint64_t inputRequestInterval = 250000;
constexpr std::uint64_t summaryInterval = 5000000;
constexpr std::uint64_t cacheFreshness = 300000;
constexpr int pollTimeoutMs = 8;
constexpr std::size_t commandLimit = 80;
// A turn this long after the previous one means the helper itself was not running.
constexpr std::uint64_t suspensionGap = 1000000;
// How much of the console's backlog is read at once after a suspension: more than a pseudo-
// terminal or a serial driver holds, so the stale part cannot outlast it.
constexpr int backlogReads = 256;

std::unique_ptr<PointerEndpoint> makeMouse(const EndpointFactory& endpoints) {
    if (!endpoints.mouse) return nullptr;
    try {
        return endpoints.mouse();
    } catch (const std::exception&) {
        return nullptr;  // the helper runs without a virtual mouse
    }
}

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

std::string counts(std::int64_t reports, std::int64_t sent, std::int64_t resets) {
    return std::to_string(reports) + "; sent to the driver: " + std::to_string(sent) +
           "; stream resets: " + std::to_string(resets) + ".";
}

} // namespace

EndpointFactory EndpointFactory::native() {
    return {[] { return std::unique_ptr<PointerEndpoint>(new NativeTrackpadDevice()); },
            [] { return std::unique_ptr<PointerEndpoint>(new NativeMouseDevice()); }};
}

Runtime::Runtime(const std::string& path, bool dryRun, std::optional<std::string> pair, ConsoleRelay* relay,
                 const EndpointFactory& endpoints, RuntimeClock clock)
    : clock_(clock ? std::move(clock) : RuntimeClock(platform::uptimeMicroseconds)),
      nativeTrackpad_(dryRun || !endpoints.trackpad ? nullptr : endpoints.trackpad()),
      nativeMouse_(dryRun ? nullptr : makeMouse(endpoints)),
      port_(std::in_place, path),
      path_(path),
      relay_(relay),
      dryRun_(dryRun),
      stream_(drawToken()),
      requestedPair_(std::move(pair)) {}

Runtime::Runtime(OfflineConsole console)
    : clock_(console.clock),
      path_(console.path),
      relay_(nullptr),
      offline_(std::move(console)),
      dryRun_(true),
      stream_(drawToken()) {}

Runtime::~Runtime() = default;

std::uint32_t Runtime::drawToken() {
    if (offline_.tokens) return offline_.tokens();
    std::uint32_t token;
    do token = platform::random32();
    while (token == 0);
    return token;
}

void Runtime::begin() {
    watchers_.started(path_, now());
    send("s");
    start_ = lastSummary_ = now();
    diagnostic(dryRun_ ? "Dry run: the bridge's reports are checked and nothing is sent to the driver."
                       : "Helper started; reports go to the Corvane driver, and macOS does the rest.");
    diagnostic("Commands: s, pair keyboard|trackpad|mouse, cancel keyboard|trackpad|mouse, 1\u20138, y/n, quit.");
    // Otherwise the mouse's reports would vanish without a word; the service says it in its status.
    if (!dryRun_ && !nativeMouse_ && !publishesStatus)
        diagnostic("The driver has no virtual mouse: mouse reports are checked and not forwarded.");
}

void Runtime::run() {
    installStopHandlers();
    try {
        begin();
    } catch (...) {
        cleanUp(failureText());
        throw;
    }
    if (stopSignal != 0) {
        cleanUp();
        return;
    }

    std::uint64_t previousTurn = start_;
    try {
        while (!quit_) {
            std::uint64_t turn = now();

            // Stopped (SIGSTOP, a debugger, a paused virtual machine, a long page-in): the bridge
            // went on talking meanwhile. What it said is read first; its liveness and the wait
            // for its capability then run from now, so it is not judged by time nobody watched.
            // The stream's own heartbeat has expired and renews it once, below.
            if (turn - previousTurn > suspensionGap) {
                readBacklog();
                turn = now();
                lastAnswer_ = turn;
                start_ = turn;
                nextInputRequest_ = 0;
            }
            previousTurn = turn;

            turnTimers(turn);

            port_->flush();

            // poll() on macOS: XNU builds it on kqueue, and a character device takes part only when
            // its driver opts in (spec_kqfilter in XNU's spec_vnops.c; other devices answer
            // POLLNVAL). The bridge's /dev/cu.* node is IOSerialFamily's IOSerialBSDClient, a D_TTY
            // switch that opts in (cdevsw_setkqueueok when its globals are set up), so it polls as
            // a tty. Standard input is a terminal (a pty, which has its own filter), a pipe, a
            // socket or a file, all of which kqueue supports; under launchd it is /dev/null, which
            // may answer POLLNVAL, and that only stops standard input from being polled, as a
            // closed one does.
            pollfd fds[2] = {{port_->fd(), POLLIN, 0}, {stdinOpen_ ? STDIN_FILENO : -1, POLLIN, 0}};
            if (poll(fds, 2, pollTimeoutMs) < 0) {
                if (errno != EINTR) throw RuntimeError("Console polling failed.");
                fds[0].revents = fds[1].revents = 0;
            }
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) throw RuntimeError("Pico console disconnected.");
            if (fds[0].revents & POLLIN) readSerial();
            if (fds[1].revents & POLLIN) readCommands();
            if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) stdinOpen_ = false;

            if (relay_) {
                for (const std::string& line : relay_->receive()) {
                    if (line == "s" && !status_.isEmpty() && now() - lastReport_ < cacheFreshness) {
                        for (const std::string& cached : status_.all()) relay_->send(cached);
                    } else {
                        send(line);
                    }
                }
            }

            summarize(turn);

            if (stopSignal != 0) break;
        }
    } catch (...) {
        cleanUp(failureText());
        throw;
    }
    cleanUp();
}

// The loop's timers at the start of a turn: the bridge's liveness, the service's checks, the
// input requests and the stream's heartbeat.
void Runtime::turnTimers(std::uint64_t turn) {
    if (combined_) {
        if (turn - lastAnswer_ > silenceLimit) throw RuntimeError("The bridge stopped answering.");
    } else if (turn - start_ > silenceLimit) {
        throw RuntimeError("No combined-input capability received from the Pico.");
    }

    if (publishesStatus && turn >= nextHoldCheck_) {
        if (ConsoleHold::isHeld())
            throw RuntimeError("The setup app is using the bridge.", HelperStatus::State::yielded);
        if (++holdChecks_ % 10 == 0 && startedFrom) {
            auto identity = executableIdentity();
            if (!identity || *identity != *startedFrom) quit_ = true;
        }
        if (holdChecks_ % 10 == 0 && keeper_) keeper_();
        nextHoldCheck_ = turn + holdCheckInterval;
    }

    if (publishesStatus && stream_.isReady() && turn - std::max(lastReport_, linkAsked_) > linkPollInterval) {
        linkAsked_ = turn;
        send("s");
    }

    if (combined_ && turn >= nextInputRequest_) {
        stream_.markRequested(turn);
        send("input on " + std::to_string(stream_.token()));
        nextInputRequest_ = turn + inputRequestInterval;
    }

    InputStreamUpdate update = stream_.tick(turn);
    if (update.reset) {
        if (const auto* last = stream_.judgement().held<InputStreamSession::LastReady>())
            watchers_.expired(last->at, turn);
        resetInput();
        announced_ = false;
        diagnostic("Input paused: the Pico's heartbeat expired.");
    }
    if (update.renew) renewStream();
}

void Runtime::summarize(std::uint64_t turn) {
    if (turn - lastSummary_ < summaryInterval) return;
    diagnostic("Reports: " + counts(reports_, nativeReports_, interruptions_));
    watchers_.summary(turn);
    lastSummary_ = turn;
}

void Runtime::end(std::string_view failure) { cleanUp(failure); }

void Runtime::readBacklog() {
    for (int reads = 0; reads < backlogReads; ++reads) {
        pollfd console{port_->fd(), POLLIN, 0};
        if (poll(&console, 1, 0) <= 0 || !(console.revents & POLLIN)) return;
        readSerial();
    }
}

void Runtime::send(std::string_view command) {
    if (port_)
        port_->send(command);
    else
        offline_.sent(command);
    noteSent(command, now());
}

void Runtime::noteSent(std::string_view command, std::uint64_t when) {
    watchers_.sent(command, when);
}

void Runtime::cleanUp(std::string_view failure) {
    if (relay_) relay_->drop();

    std::optional<std::string> cancel;
    if (pairKind_) cancel = "cancel " + *pairKind_;
    const std::string off = "input off " + std::to_string(stream_.token());
    if (port_) {
        port_->finish(cancel ? *cancel + "\n" + off : off);
    } else {
        if (cancel) offline_.sent(*cancel);
        offline_.sent(off);
    }
    const std::uint64_t end = now();
    if (cancel) noteSent(*cancel, end);
    noteSent(off, end);

    try {
        if (nativeTrackpad_) nativeTrackpad_->reset();
        if (nativeMouse_) nativeMouse_->reset();
        diagnostic("Helper stopped; nothing is held.");
    } catch (const std::exception& error) {
        diagnostic(std::string("Driver cleanup failed: ") + error.what(), true);
        diagnostic("Helper stopped; the driver's watchdog releases anything still held.");
    }
    diagnostic("Final reports: " + counts(reports_, nativeReports_, interruptions_));
    watchers_.summary(now());
    watchers_.ended(failure, now());
}

void Runtime::readSerial() {
    char buffer[4096];
    ssize_t count = read(port_->fd(), buffer, sizeof buffer);
    if (count == 0) throw RuntimeError("Pico console closed.");
    if (count < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        throw RuntimeError("Console read failed.");
    }
    if (watchers_.any()) watchers_.received(std::string_view(buffer, static_cast<std::size_t>(count)), now());
    received(std::string_view(buffer, static_cast<std::size_t>(count)));
}

void Runtime::received(std::string_view bytes) {
    serialLine_.feed(bytes, [this](std::string_view line) { handle(line); }, [this] { interruptLine(); });
}

// An undecodable or overlong console line breaks the stream like a malformed record.
void Runtime::interruptLine() {
    watchers_.lostLine(serialLine_.discarding(), now());
    resetInput();
    renewStream();
}

void Runtime::readCommands() {
    char buffer[256];
    ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
    if (count < 1) {
        stdinOpen_ = false;
        return;
    }
    for (ssize_t i = 0; i < count; ++i) {
        auto byte = static_cast<unsigned char>(buffer[i]);
        if (byte == '\r' || byte == '\n') {
            std::string command;
            command.swap(commandLine_);
            if (command == "quit") {
                quit_ = true;
            } else if (command.empty()) {
            } else if (command.starts_with("pair ") && isPairKind(std::string_view(command).substr(5))) {
                pairKind_ = command.substr(5);
                send(command);
            } else if ((command.starts_with("cancel ") && isPairKind(std::string_view(command).substr(7))) ||
                       command == "s" || command == "y" || command == "n" ||
                       (command.size() == 1 && command[0] >= '1' && command[0] <= '8')) {
                send(command);
            } else {
                diagnostic("Unknown command. Use s, pair/cancel DEVICE, 1\u20138, y/n, or quit.");
            }
        } else if (byte >= 0x20 && byte <= 0x7E) {
            if (commandLine_.size() < commandLimit) commandLine_.push_back(static_cast<char>(byte));
        }
    }
}

} // namespace corvane
