#include "CorvaneInputCLI/Process.h"

#include "CorvaneInput/Platform.h"
#include "CorvaneInputCLI/ServiceLog.h"
#include "CorvaneInput/StopRequest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

volatile std::sig_atomic_t stopSignal = 0;
bool publishesStatus = false;
std::optional<HelperStatus> published;
std::optional<ExecutableIdentity> startedFrom;

namespace {
// The status whose write failed last, and when it may be tried again.
std::optional<HelperStatus> unwritten;
std::uint64_t retryAt = 0;
constexpr std::uint64_t retryInterval = 1000000;
} // namespace

namespace {

// Writes only what can go out at once, without touching the stream's flags: its open file is
// shared with the shell and every other process writing to the same pipe or terminal, and
// O_NONBLOCK there would make their writes fail with EAGAIN. A socket takes a per-call
// non-blocking send; anything else is written only when poll says it has room now, which
// for a pipe or terminal means room for a whole line (PIPE_BUF, or the terminal's buffer).
ssize_t writeWithoutWaiting(int fd, const char* bytes, std::size_t count) {
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) return send(fd, bytes, count, MSG_DONTWAIT);
    pollfd entry{fd, POLLOUT, 0};
    if (poll(&entry, 1, 0) != 1 || !(entry.revents & POLLOUT)) return -1;
    return write(fd, bytes, count);
}

} // namespace

void diagnostic(std::string_view message, bool error) {
    // One write per line, cut at 510 bytes, so a line can never be interleaved or stall us.
    const int fd = error ? STDERR_FILENO : STDOUT_FILENO;
    const std::string_view text = message.substr(0, 510);
    auto writeLine = [fd](std::string_view kept) {
        char line[560];  // room for the log's date and time before the 510 bytes
        const std::size_t length = std::min(kept.size(), sizeof line - 1);
        std::copy_n(kept.data(), length, line);
        line[length] = '\n';
        ssize_t written = writeWithoutWaiting(fd, line, length + 1);
        if (written > 0) serviceLog::wrote(static_cast<std::size_t>(written));
    };
    if (!serviceLog::covers(fd)) return writeLine(text);
    for (const auto& entry : serviceLog::entries(text)) writeLine(entry);
}

int openOutputFile(const std::string& path, std::string_view what, std::string_view first) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto failed = [&](int error) {
        return RuntimeError("Cannot write the " + std::string(what) + " " + path + ": " + std::strerror(error));
    };
    if (fd < 0) throw failed(errno);
    if (writeAll(fd, first) < first.size()) {
        const int error = errno;
        ::close(fd);
        throw failed(error);
    }
    return fd;
}

std::size_t writeAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) break;
        if (count == 0) {
            errno = ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    return done;
}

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

void publishStatus(const HelperStatus& status) {
    if (!publishesStatus || published == status) return;
    const std::uint64_t now = platform::uptimeMicroseconds();
    if (unwritten == status && now < retryAt) return;
    if (status.write(HelperStatus::url())) {
        published = status;
        unwritten.reset();
    } else {
        unwritten = status;
        retryAt = now + retryInterval;
    }
}

void resetProcessState() {
    stopSignal = 0;
    publishesStatus = false;
    published.reset();
    unwritten.reset();
    startedFrom = executableIdentity();
}

} // namespace corvane
