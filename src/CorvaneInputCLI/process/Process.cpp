#include "CorvaneInputCLI/process/Process.h"

#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInputCLI/output/BackgroundWriter.h"
#include "CorvaneInputCLI/service/ServiceLog.h"
#include "CorvaneInput/platform/StopRequest.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

volatile std::sig_atomic_t stopSignal = 0;
std::optional<ExecutableIdentity> startedFrom;

namespace {

// Standard output and error are shared with the shell and every other process writing to the
// same pipe or terminal, so the helper never sets O_NONBLOCK on them (their writes would fail
// with EAGAIN) and never waits for them either: a regular file takes each line at once, and
// anything else gets a background writer of its own, which holds a copy of the descriptor so
// that its lines reach the file they were meant for. When both streams are the same file they
// share one writer, which keeps their lines in order.
struct StandardStream {
    const char* name;
    std::unique_ptr<BackgroundWriter> writer;
    dev_t device = 0;
    ino_t inode = 0;
    int copy = -1;  // the writer's descriptor
    std::uint64_t dropped = 0;
};
StandardStream standardStreams[2] = {{"Standard output", {}}, {"Standard error", {}}};
constexpr std::size_t standardQueueLimit = 64 * 1024;

bool isFile(const StandardStream& stream, const struct stat& st) {
    return stream.writer && stream.device == st.st_dev && stream.inode == st.st_ino;
}

// The stream that writes to the file `fd` is open on, made when there is none yet.
StandardStream* streamFor(int fd, const struct stat& st) {
    if (isFile(standardStreams[0], st)) return &standardStreams[0];
    StandardStream& stream = standardStreams[fd == STDERR_FILENO ? 1 : 0];
    if (isFile(stream, st)) return &stream;
    // A stream sent somewhere else: the old writer ends after the line it is on and closes its copy.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return nullptr;
    stream.writer = std::make_unique<BackgroundWriter>(standardQueueLimit);
    stream.writer->adopt(copy);
    stream.copy = copy;
    stream.device = st.st_dev;
    stream.inode = st.st_ino;
    stream.dropped = 0;
    return &stream;
}

// Says, ahead of the next line, how many lines did not fit; false while that does not fit either.
bool sayDropped(StandardStream& stream) {
    if (stream.dropped == 0) return true;
    const std::string note = std::string("CorvaneInput: ") + stream.name + " fell behind; " +
                             std::to_string(stream.dropped) + (stream.dropped == 1 ? " line" : " lines") +
                             " dropped.\n";
    if (!stream.writer->push(stream.copy, note)) return false;
    stream.dropped = 0;
    return true;
}

void writeStandard(int fd, const char* line, std::size_t length) {
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const ssize_t written = write(fd, line, length);
        if (written > 0) serviceLog::wrote(static_cast<std::size_t>(written));
        return;
    }
    StandardStream* stream = streamFor(fd, st);
    if (!stream) return;
    if (!sayDropped(*stream) || !stream->writer->push(stream->copy, std::string(line, length))) ++stream->dropped;
}

} // namespace

void diagnostic(std::string_view message, bool error) {
    // One line, cut at 510 bytes, written whole or not at all, so a line can never be
    // interleaved or stall us.
    const int fd = error ? STDERR_FILENO : STDOUT_FILENO;
    const std::string_view text = message.substr(0, 510);
    auto writeLine = [fd](std::string_view kept) {
        char line[560];  // room for the log's date and time before the 510 bytes
        const std::size_t length = std::min(kept.size(), sizeof line - 1);
        std::copy_n(kept.data(), length, line);
        line[length] = '\n';
        writeStandard(fd, line, length + 1);
    };
    if (!serviceLog::covers(fd)) return writeLine(text);
    for (const auto& entry : serviceLog::entries(text)) writeLine(entry);
}

void startStandardOutput() {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat st{};
        if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) (void)streamFor(fd, st);
    }
}

void finishStandardOutput() {
    const auto deadline = std::chrono::steady_clock::now() + standardOutputGrace;
    for (StandardStream& stream : standardStreams) {
        if (!stream.writer) continue;
        (void)sayDropped(stream);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        (void)stream.writer->drain(std::max(left, std::chrono::milliseconds(0)));
    }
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

void resetProcessState() {
    stopSignal = 0;
    startedFrom = executableIdentity();
}

} // namespace corvane
