#include "CorvaneInputCLI/Process.h"

#include "CorvaneInput/Platform.h"
#include "CorvaneInputCLI/ServiceLog.h"

#include <algorithm>
#include <unistd.h>

namespace corvane {

volatile std::sig_atomic_t stopSignal = 0;
bool publishesStatus = false;
std::optional<HelperStatus> published;
std::optional<ExecutableIdentity> startedFrom;

void diagnostic(std::string_view message, bool error) {
    // One write per line, cut at 510 bytes, so a line can never be interleaved or stall us.
    char line[511];
    std::size_t length = std::min<std::size_t>(message.size(), 510);
    std::copy_n(message.data(), length, line);
    line[length] = '\n';
    ssize_t written = write(error ? STDERR_FILENO : STDOUT_FILENO, line, length + 1);
    if (written > 0) serviceLog::wrote(static_cast<std::size_t>(written));
}

std::optional<ExecutableIdentity> executableIdentity() {
    auto path = platform::executablePath();
    if (!path) return std::nullopt;
    return platform::fileIdentity(*path);
}

extern "C" void stopped(int signal) { stopSignal = signal; }

void installStopHandlers() {
    std::signal(SIGINT, stopped);
    std::signal(SIGTERM, stopped);
    std::signal(SIGHUP, stopped);
    std::signal(SIGPIPE, SIG_IGN);
}

bool isPairKind(std::string_view kind) { return kind == "keyboard" || kind == "trackpad" || kind == "mouse"; }

void resetProcessState() {
    stopSignal = 0;
    publishesStatus = false;
    published.reset();
    startedFrom = executableIdentity();
}

} // namespace corvane
