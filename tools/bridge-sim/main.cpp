// corvane-bridge-sim: plays the bridge's combined-input firmware on a pseudo-terminal, so the
// helper can be run and tested without a Pico.
#include "Firmware.h"
#include "Gestures.h"
#include "Options.h"
#include "PseudoTerminal.h"
#include "Records.h"
#include "Replay.h"
#include "SerialPublisher.h"

#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInput/base/Version.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <poll.h>
#include <system_error>

using namespace corvane::bridgesim;

namespace {

// The only thing the handler touches. It holds the signal's number, so nonzero means stop and the
// number can still be reported at exit.
volatile std::sig_atomic_t stopSignal = 0;

void stopped(int signal) { stopSignal = signal; }

constexpr std::uint64_t reopenProbeInterval = 50000;  // µs between looks at a hung-up console

void note(const std::string& text) { std::cerr << "bridge-sim: " << text << std::endl; }

void installSignals() {
    struct sigaction action{};
    action.sa_handler = stopped;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: poll must return so the loop sees the signal
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // With SIGPIPE ignored, writing to a closed peer fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
}

// Gestures come first and traces after them, each group in the order given. "all" is expanded
// where it stands, so a gesture also named beside it is added twice.
std::vector<Script> buildPlaylist(const Options& options) {
    std::vector<Script> playlist;
    for (const auto& name : options.gestures) {
        if (name == "all") {
            for (const auto& each : gestureNames()) playlist.push_back(makeGesture(each, options.rate, options.duration));
        } else {
            playlist.push_back(makeGesture(name, options.rate, options.duration));
        }
    }
    for (const auto& path : options.traces) {
        Script trace = loadTrace(path);
        // A trace may hold broken reports on purpose; say so, and send them as recorded.
        for (std::size_t i = 0; i < trace.steps.size(); ++i) {
            const Step& step = trace.steps[i];
            if (step.release) continue;
            if (auto problem = reportProblem(step.kind, step.id, step.bytes))
                note(path + ": step " + std::to_string(i + 1) + ": " + *problem + "; sent anyway");
        }
        playlist.push_back(std::move(trace));
    }
    return playlist;
}

// Writes the path to a temporary file beside the target and renames it into place, so a reader
// waiting for the file never finds it half written. The inner block closes the stream before the
// rename.
bool writePathFile(const std::string& file, const std::string& path) {
    const std::string temporary = file + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << path << '\n';
        // Flushing here brings out write errors, such as a full disk, while they can still be
        // returned.
        if (!out.flush()) return false;
    }
    return std::rename(temporary.c_str(), file.c_str()) == 0;
}

void noteCutLines(const std::string& path, const Replay::Summary& recording) {
    if (recording.cutLines == 0) return;
    note(path + ": " + std::to_string(recording.cutLines) + (recording.cutLines == 1 ? " line is" : " lines are") +
         " longer than a console line; each is kept to its first " + std::to_string(RecordingReader::textLimit) +
         " bytes, which the helper drops as too long all the same");
}

// Turns a deadline in microseconds into a poll timeout of at most one second. It rounds up: 1500
// µs ahead gives (1500 + 999) / 1000 = 2 ms. Rounding down would wake the loop early and make it
// spin with a zero timeout for the last fraction of a millisecond.
int timeoutMs(std::uint64_t deadline, std::uint64_t now) {
    if (deadline == Firmware::never) return 1000;
    if (deadline <= now) return 0;
    return static_cast<int>(std::min<std::uint64_t>((deadline - now + 999) / 1000, 1000));
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    std::vector<Script> playlist;
    Replay::Summary recording;
    // Before anything that may take long, such as reading a large recording, so that a stop
    // request is honoured from the start.
    installSignals();
    // Captures nothing, as stopSignal is a global, so it can be handed on to the recording's
    // readers and called at any time.
    const auto stopping = [] { return stopSignal != 0; };
    try {
        options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
        playlist = buildPlaylist(options);
        if (options.replay) recording = Replay::check(*options.replay, stopping);
    } catch (const UsageError& error) {
        // An empty message stands for a request for help: the text goes to standard output and the
        // exit status is 0. Other usage errors go to standard error with status 2.
        if (*error.what() == '\0') {
            std::cout << usageText() << helpText();
            return 0;
        }
        std::cerr << "corvane-bridge-sim: " << error.what() << "\n" << usageText();
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "corvane-bridge-sim: " << error.what() << "\n";
        return 2;
    }

    if (options.version) {
        std::cout << corvane::versionLine("corvane-bridge-sim") << std::endl;
        return 0;
    }
    // A stop during the check leaves the summary incomplete, so nothing may be built on it.
    if (stopSignal) return 0;
    if (options.replay) noteCutLines(*options.replay, recording);

    std::unique_ptr<PseudoTerminal> console;
    try {
        console = std::make_unique<PseudoTerminal>();
    } catch (const std::system_error& error) {
        std::cerr << "corvane-bridge-sim: cannot create a pseudo-terminal: " << error.what() << "\n";
        return 1;
    }
    // std::endl flushes, so a parent reading this through a pipe gets the path at once.
    std::cout << "bridge-sim: console at " << console->slavePath() << std::endl;
    if (options.pathFile && !writePathFile(*options.pathFile, console->slavePath()))
        note("cannot write " + *options.pathFile);

    std::unique_ptr<SerialPublisher> publisher;
    if (options.publishSocket) {
        auto announce = [](const std::string& text) { std::cout << "bridge-sim: " << text << std::endl; };
        publisher = std::make_unique<SerialPublisher>(*options.publishSocket, console->slavePath(), announce, note);
        // The first attempt is made here, before the loop starts, so the entry can be there as
        // early as possible.
        publisher->advance(corvane::platform::uptimeMicroseconds());
    }

    const std::string terminator = options.crlf ? "\r\n" : "\n";
    // Hands back whether the console took the line, so the firmware learns of a drop; verbose
    // output marks it as well.
    auto emit = [&](const std::string& line) {
        const bool queued = console->queue(line + terminator);
        if (options.verbose) note((queued ? "> " : "dropped > ") + line);
        return queued;
    };
    // Any offset will do as long as it stays fixed; a large one makes bridge times plainly
    // a clock of their own.
    const std::uint64_t clockOffset =
        1000000000000ULL + (static_cast<std::uint64_t>(corvane::platform::random32()) << 8);
    // After a replay the bridge goes on idle: its stream carries ready records only.
    if (options.replay) playlist.clear();
    Firmware firmware(options, std::move(playlist), clockOffset, emit, note);
    // A replay sends the recorded bytes as they were, line ends included.
    std::unique_ptr<Replay> replay;
    if (options.replay) {
        auto queue = [&](const std::string& bytes) {
            const bool queued = console->queue(bytes);
            // Recorded bytes carry their own line end, so the note is cut at the newline. Without
            // one, find() gives npos and the whole text is shown.
            if (options.verbose) note((queued ? "> " : "dropped > ") + bytes.substr(0, bytes.find('\n')));
            return queued;
        };
        replay = std::make_unique<Replay>(*options.replay, recording, firmware, queue, note, stopping);
    }
    bool replayFinished = false;

    const std::uint64_t start = corvane::platform::uptimeMicroseconds();
    // Seconds to microseconds: 2.5 becomes start + 2500000. Zero or less means no time limit.
    const std::uint64_t exitAt =
        options.exitAfter > 0 ? start + static_cast<std::uint64_t>(options.exitAfter * 1e6) : Firmware::never;
    std::uint64_t nextProbe = 0;
    int status = 0;
    std::vector<std::string> lines;

    // Each turn first does what is due, then flushes, then sleeps until the next deadline or
    // console activity, and last handles what the helper wrote. Signals are seen at the top, after
    // poll has been interrupted.
    while (!stopSignal) {
        std::uint64_t now = corvane::platform::uptimeMicroseconds();
        if (now >= exitAt) break;
        if (publisher) publisher->advance(now);
        // With a replay the firmware is not advanced from here: the replay was given a reference
        // to it and takes both time and commands in its place.
        if (replay) replay->advance(now);
        else firmware.advance(now);
        if (firmware.hangupDue()) {
            note("hanging up");
            break;
        }
        console->flush();
        // finished() speaks of queued lines only; the backlog must be empty too before they can be
        // called sent. The flag keeps the note to a single one.
        if (replay && !replayFinished && replay->finished() && !console->hasBacklog() && !stopSignal) {
            replayFinished = true;
            note("replay finished: every recorded line is sent, so the helper's counts are final once it has read "
                 "them; the bridge goes on idle (ready records, no reports)");
        }
        if (console->hungUp() && now >= nextProbe) {
            if (console->reopened() && options.verbose) note("console reopened");
            nextProbe = now + reopenProbeInterval;
        }

        // The sleep ends at whichever comes first: the firmware's or replay's next event, the exit
        // time, the next probe or the next attempt to publish.
        std::uint64_t deadline = std::min(replay ? replay->nextDeadline() : firmware.nextDeadline(), exitAt);
        if (console->hungUp()) deadline = std::min(deadline, nextProbe);
        if (publisher) deadline = std::min(deadline, publisher->nextDeadline());
        // poll skips a negative descriptor, so a hung-up console makes this a plain timed sleep.
        // Left in, the hangup would be reported at once on every turn and the loop would spin.
        // POLLOUT is asked for only with a backlog, since a writable console would otherwise wake
        // it constantly.
        pollfd entry{console->hungUp() ? -1 : console->fd(),
                     static_cast<short>(POLLIN | (console->hasBacklog() ? POLLOUT : 0)), 0};
        const int ready = poll(&entry, 1, timeoutMs(deadline, now));
        if (ready < 0) {
            if (errno == EINTR) continue;
            note(std::string("poll failed: ") + std::strerror(errno));
            status = 1;
            break;
        }
        if (entry.fd < 0) continue;

        const bool wasHungUp = console->hungUp();
        // What the helper wrote just before closing (its "input off") still counts.
        if (entry.revents & POLLIN) {
            lines.clear();
            console->read(lines);
            // poll may have slept for up to a second, so the clock is read again; commands stamped
            // with the old time would seem to come early.
            now = corvane::platform::uptimeMicroseconds();
            for (const auto& line : lines) {
                if (options.verbose) note("< " + line);
                if (replay) replay->command(line, now);
                else firmware.command(line, now);
            }
        }
        if (entry.revents & (POLLHUP | POLLERR)) console->noteHangup();
        // Compared with the state before reading, so disconnected() is called once for each
        // hangup, after the last commands have been handled.
        if (console->hungUp() && !wasHungUp) {
            if (options.verbose) note("console closed by the other side");
            if (replay) replay->disconnected();
            else firmware.disconnected();
            nextProbe = now + reopenProbeInterval;
        }
    }

    // The entry is withdrawn while the console still exists, so discovery is not left with an
    // entry whose terminal is gone.
    if (publisher) {
        if (auto problem = publisher->remove()) note("cannot withdraw the console: " + *problem);
    }
    console->close();
    if (options.pathFile) std::remove(options.pathFile->c_str());
    if (stopSignal && options.verbose) note("stopped by signal " + std::to_string(stopSignal));
    return status;
}
