// corvane-virtual-driver: the Corvane input driver on the simulated IOKit, for machines
// without the real one and for tests that need it to misbehave.
#include "Options.h"
#include "Query.h"
#include "Server.h"
#include "Simulation.h"

#include "CorvaneInput/base/Version.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace corvane::vdriver;

namespace {

// Global because a signal handler receives no context: onStopSignal writes to [1], and the
// server's run gets [0].
int stopPipe[2] = {-1, -1};

// Wakes the poll loop; the pipe makes a signal between two polls impossible to miss.
void onStopSignal(int) {
    const char byte = 0;
    // write may be called from a signal handler. A failure because the pipe is full does no harm,
    // since unread bytes already wake the reader.
    [[maybe_unused]] auto written = ::write(stopPipe[1], &byte, 1);
}

bool installStopSignals() {
    if (::pipe(stopPipe) != 0) return false;
    // Non-blocking mode keeps the handler from hanging on a full pipe; close-on-exec keeps both
    // ends out of executed programs.
    for (int fd : stopPipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Writing to a peer that has closed then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Handlers go in last, once the pipe they write to exists.
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

void printLine(const std::string& text) {
    std::printf("%s\n", text.c_str());
    // Stdout is usually block-buffered when redirected, so without the flush a waiting reader
    // could miss the line.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "corvane-virtual-driver: %s\n\n%s", error.what(), usageText);
        return 64;
    }
    if (options.help) {
        std::fputs(usageText, stdout);
        std::fputs(helpText, stdout);
        return 0;
    }
    if (options.version) {
        printLine(corvane::versionLine("corvane-virtual-driver"));
        return 0;
    }
    // Runs before the handlers are installed, so SIGINT and SIGTERM keep their inherited behaviour
    // during a query.
    if (options.query) return runQuery(options.socket, *options.query);

    if (!installStopSignals()) {
        std::perror("corvane-virtual-driver: signals");
        return 1;
    }
    VirtualDriver::Log log;
    if (!options.quiet) log = printLine;
    try {
        Simulation simulation({options.build, options.multitouchDelay}, options.faults, options.serials, log,
                              Clock::now());
        Server server(options.socket, simulation);
        // Printed even with quiet set, and only once the Server constructor has returned without
        // throwing.
        printLine("virtual driver listening on " + options.socket);
        server.run(stopPipe[0]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvane-virtual-driver: %s\n", error.what());
        return 1;
    }
    return 0;
}
