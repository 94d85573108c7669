#include "CorvaneInputCLI/process/Process.h"

#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInput/platform/StopRequest.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace corvane {

volatile std::sig_atomic_t stopSignal = 0;
std::optional<ExecutableIdentity> startedFrom;

void openStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is this one, since the ones below it are open by now.
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

std::optional<ExecutableIdentity> executableIdentity() {
    auto path = platform::executablePath();
    if (!path) return std::nullopt;
    return platform::fileIdentity(*path);
}

extern "C" void stopped(int signal) { stopSignal = signal; }

void installStopHandlers() {
    // The library's longer waits end as soon as a stop is requested.
    setStopCheck([] { return stopSignal != 0; });
    std::signal(SIGINT, stopped);
    std::signal(SIGTERM, stopped);
    std::signal(SIGHUP, stopped);
    std::signal(SIGPIPE, SIG_IGN);
}

bool isPairKind(std::string_view kind) { return kind == "keyboard" || kind == "trackpad" || kind == "mouse"; }

void resetProcessState() {
    stopSignal = 0;
    startedFrom = executableIdentity();
}

} // namespace corvane
