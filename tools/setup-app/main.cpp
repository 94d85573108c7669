// corvane-setup: plays the setup app's side of the helper's coordination from a terminal:
// the console hold, the live status, and the console relay socket.
#include "CorvaneInput/coordination/ConsoleHold.h"
#include "CorvaneInput/coordination/ConsoleRelay.h"
#include "CorvaneInput/coordination/HelperStatus.h"
#include "CorvaneInput/coordination/StateDirectory.h"
#include "CorvaneInput/base/Version.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace corvane;

namespace {

// The handler does nothing but set this flag, as little else is allowed in a signal handler. The
// loops in hold and relay test it between short polls.
volatile std::sig_atomic_t stopRequested = 0;
extern "C" void onStop(int) { stopRequested = 1; }

// The caller picks the stream: standard output when help was asked for, standard error when the
// arguments were wrong.
void usage(std::FILE* to) {
    std::fputs(
        "Usage: corvane-setup hold [--wait SECONDS]   take the console hold, keep it until stdin closes or a signal\n"
        "       corvane-setup release                 remove the console hold\n"
        "       corvane-setup status                  print the live helper status as JSON\n"
        "       corvane-setup relay [--send LINE]... [--for SECONDS]\n"
        "                                             talk to the bridge through the helper's relay socket\n"
        "       corvane-setup --help | --version\n"
        "The state directory is CORVANE_STATE_DIR, as for the helper.\n",
        to);
}

// What --help adds after the usage.
void help() {
    usage(stdout);
    std::fputs(
        "\n"
        "hold --wait waits up to SECONDS for the helper to let go of the console. relay without --send\n"
        "passes the lines typed on standard input to the bridge (s, pair KIND, cancel KIND, 1-8, y, n;\n"
        "the helper passes on no input command) and prints what the bridge says; with --send\n"
        "it sends each LINE and listens for --for SECONDS (default 1).\n"
        "Environment: CORVANE_STATE_DIR, the state directory holding console-hold, input-helper.json\n"
        "  and console.sock; unset, the helper's own default.\n"
        "Exit status: 0 on success; 1 when the helper did not let go in time, there is no live status\n"
        "  or no relay; 2 for bad arguments, named on standard error.\n"
        "See man CorvaneInput, and share/doc/CorvaneInput/tools/setup-app/README.md for what each\n"
        "command prints.\n",
        stdout);
}

// A word the command line does not take: which one, and what would have been taken there.
int refuse(const std::string& word, const char* taken) {
    std::fprintf(stderr, "corvane-setup: \"%s\" is not taken here; %s.\n", word.c_str(), taken);
    usage(stderr);
    return 2;
}

int needsValue(const std::string& option, const char* value) {
    std::fprintf(stderr, "corvane-setup: %s needs %s after it.\n", option.c_str(), value);
    usage(stderr);
    return 2;
}

double secondsArgument(const char* text) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // The whole text has to be a number: "1.5" passes, while "1.5s" stops at the s and exits with
    // status 2, before any hold is taken or socket opened.
    if (!end || *end != '\0' || value < 0) {
        std::fprintf(stderr, "corvane-setup: not a number of seconds: %s\n", text);
        std::exit(2);
    }
    return value;
}

void installHandlers() {
    std::signal(SIGINT, onStop);
    std::signal(SIGTERM, onStop);
    std::signal(SIGHUP, onStop);
    // Without this, writing to a relay that has closed would kill the process; now write fails and
    // writeAll returns false.
    std::signal(SIGPIPE, SIG_IGN);
}

// Another user who can write the state directory could plant a hold, a status or a socket of
// his own there; the setup app trusts none of it, as the helper does not.
bool stateDirectoryIsPrivate() {
    auto refusal = StateDirectory::directoryRefusal(HelperStatus::directory());
    if (refusal) std::fprintf(stderr, "corvane-setup: %s\n", refusal->c_str());
    return !refusal;
}

int hold(double wait) {
    if (!stateDirectoryIsPrivate()) return 1;
    // Installed before the hold is taken, so that a signal leads to the release below instead of
    // ending the process with the hold still in place.
    installHandlers();
    // A false result does not end the command. The hold is kept just the same, and only the
    // message and the final exit status differ.
    bool free = ConsoleHold::take(wait);
    std::printf(free ? "hold taken; the console is free\n" : "hold taken; the helper did not let go in time\n");
    std::fflush(stdout);
    // The hold lasts as long as this process: stdin closing or a signal ends it.
    while (!stopRequested) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        // The 100 ms limit bounds how long a stop request can go unnoticed, even one that arrives
        // just before poll. An interrupted poll returns -1 and goes back to the loop's test.
        if (poll(&in, 1, 100) > 0) {
            char buffer[256];
            // What is typed is thrown away; only the end of the input, a read of 0, or an error
            // matters.
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
    }
    ConsoleHold::release();
    std::printf("hold released\n");
    return free ? 0 : 1;
}

// Says whose hold went: the setup app's own tool may be releasing another one's.
int release() {
    const std::string path = ConsoleHold::url();
    const auto holder = ConsoleHold::holder();
    const bool present = ::access(path.c_str(), F_OK) == 0;
    ConsoleHold::release();
    if (holder)
        std::printf("released the console hold of pid %d at %s\n", static_cast<int>(*holder), path.c_str());
    else if (present)
        std::printf("released a stale console hold at %s: it named no live holder\n", path.c_str());
    else
        std::printf("no console hold at %s; nothing to release\n", path.c_str());
    return 0;
}

int status() {
    if (!stateDirectoryIsPrivate()) return 1;
    auto current = HelperStatus::read(HelperStatus::url());
    if (!current) {
        std::printf("no live helper status at %s\n", HelperStatus::url().c_str());
        return 1;
    }
    std::printf("%s\n", current->toJson().c_str());
    return 0;
}

// A write may accept only part of the bytes. If 4 of 10 are taken, the next turn goes on at offset
// 4 with the remaining 6. False means that some bytes may already have gone out.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int relay(const std::vector<std::string>& lines, double seconds) {
    if (!stateDirectoryIsPrivate()) return 1;
    installHandlers();
    std::string path = ConsoleRelay::defaultPath();
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, which the copy below includes. With the 108
    // bytes of sun_path on Linux, the longest usable path is 107 bytes.
    if (fd < 0 || path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "corvane-setup: cannot use the relay socket %s\n", path.c_str());
        return 1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "corvane-setup: no helper relay at %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    // Each --send argument becomes a line of its own; the newline that ends it is added here.
    for (const auto& line : lines) writeAll(fd, line + "\n");

    // With lines to send, listen for a while and stop; otherwise relay stdin until it closes.
    bool interactive = lines.empty();
    // The count is in int milliseconds, stepped by 50: a longer --for listens as long as it can.
    constexpr double longestMs = INT_MAX - 50;
    // 2.5 seconds become 2500 ms. A value of 0 means that no time was given: 1000 ms with lines to
    // send, and -1, no limit, when relaying standard input.
    int timeoutMs = seconds > 0 ? static_cast<int>(std::min(seconds * 1000, longestMs)) : (interactive ? -1 : 1000);
    int elapsed = 0;
    bool stdinOpen = interactive;
    while (!stopRequested && (timeoutMs < 0 || elapsed < timeoutMs)) {
        // poll ignores an entry whose descriptor is -1 and leaves its revents at 0. That is how
        // standard input drops out once it has closed; otherwise it would report its end on every
        // turn.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        // A signal interrupts poll with EINTR, which is let through so that the loop's condition
        // can see stopRequested.
        if (poll(fds, 2, 50) < 0 && errno != EINTR) break;
        elapsed += 50;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            // Also read after a hangup, so that bytes still waiting are printed before a read of 0
            // shows the end.
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                std::fprintf(stderr, "corvane-setup: the helper closed the relay\n");
                break;
            }
            std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
            std::fflush(stdout);
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buffer[256];
            ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                stdinOpen = false;
                // Without a time limit the end of the input ends the relay. With --for, the loop
                // goes on listening until the time is up.
                if (timeoutMs < 0) break;
            } else if (!writeAll(fd, std::string(buffer, static_cast<std::size_t>(n)))) {
                break;
            }
        }
    }
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        usage(stderr);
        return 2;
    }
    const std::string command = args[0];
    if ((command == "--help" || command == "-h") && args.size() == 1) {
        help();
        return 0;
    }
    if (command == "--version" && args.size() == 1) {
        std::printf("%s\n", versionLine("corvane-setup").c_str());
        return 0;
    }
    if (command == "--help" || command == "-h" || command == "--version")
        return refuse(args[1], (command + " takes nothing after it").c_str());
    if (command == "hold") {
        double wait = 0;
        if (args.size() >= 2 && args[1] != "--wait") return refuse(args[1], "hold takes only --wait SECONDS");
        if (args.size() == 2) return needsValue("--wait", "a number of seconds");
        if (args.size() == 3) wait = secondsArgument(args[2].c_str());
        if (args.size() > 3) return refuse(args[3], "hold takes only --wait SECONDS");
        return hold(wait);
    }
    if (command == "release" || command == "status") {
        if (args.size() > 1) return refuse(args[1], (command + " takes nothing after it").c_str());
        return command == "release" ? release() : status();
    }
    if (command == "relay") {
        std::vector<std::string> lines;
        double seconds = 0;
        for (std::size_t i = 1; i < args.size(); ++i) {
            const bool valued = args[i] == "--send" || args[i] == "--for";
            if (!valued) return refuse(args[i], "relay takes --send LINE and --for SECONDS");
            if (i + 1 == args.size()) return needsValue(args[i], args[i] == "--send" ? "a line" : "a number of seconds");
            if (args[i] == "--send") lines.push_back(args[++i]);
            else seconds = secondsArgument(args[++i].c_str());
        }
        return relay(lines, seconds);
    }
    return refuse(command, "the commands are hold, release, status and relay, or --help and --version");
}
