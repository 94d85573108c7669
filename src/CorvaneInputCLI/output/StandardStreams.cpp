#include "CorvaneInputCLI/output/StandardStreams.h"

#include "CorvaneInput/base/OutputBacklog.h"
#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInputCLI/output/LoopOutputs.h"
#include "CorvaneInputCLI/service/ServiceLog.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

namespace {

constexpr std::size_t standardBacklogLimit = 64 * 1024;

enum class Kind { file, socket, terminal, pipe };

Kind kindOf(int fd, const struct stat& st) {
    if (S_ISREG(st.st_mode) || serviceLog::isNullDevice(fd)) return Kind::file;
    if (S_ISSOCK(st.st_mode)) return Kind::socket;
    if (isatty(fd)) return Kind::terminal;
    return Kind::pipe;
}

// The terminal `fd` is open on, opened again: an open file description of the helper's own,
// which alone is non-blocking. -1 when it cannot be.
int openTerminalAgain(int fd, const struct stat& st) {
    const char* name = ttyname(fd);
    if (!name) return -1;
    const int own = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat opened{};
    if (own >= 0 && fstat(own, &opened) == 0 && S_ISCHR(opened.st_mode) && opened.st_rdev == st.st_rdev) return own;
    if (own >= 0) close(own);
    return -1;
}

class StandardStream final : public LoopOutput {
public:
    explicit StandardStream(const char* name) : name_(name) {}

    bool serves(const struct stat& st) const { return fd_ >= 0 && device_ == st.st_dev && inode_ == st.st_ino; }

    // Takes on the file `fd` is open on, leaving the one it wrote to before with what it could
    // take of that file's backlog. False when no descriptor for it could be had.
    bool take(int fd, const struct stat& st, Kind kind) {
        if (fd_ >= 0) {
            flush();
            close(fd_);
        }
        kind_ = kind;
        fd_ = kind == Kind::terminal ? openTerminalAgain(fd, st) : -1;
        if (fd_ < 0) {
            if (kind_ == Kind::terminal) kind_ = Kind::pipe;
            fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        }
        device_ = st.st_dev;
        inode_ = st.st_ino;
        backlog_ = OutputBacklog(standardBacklogLimit, kind_ == Kind::pipe ? PIPE_BUF : 0);
        dropped_ = 0;
        loopOutputs::add(*this);
        return fd_ >= 0;
    }

    void queue(std::string_view line) {
        flush();
        if (!sayDropped() || !backlog_.push(line)) ++dropped_;
        flush();
    }

    // Queues, ahead of the next line, how many lines did not fit; false while that does not fit.
    bool sayDropped() {
        if (dropped_ == 0) return true;
        const std::string note = std::string("CorvaneInput: ") + name_ + " fell behind; " + std::to_string(dropped_) +
                                 (dropped_ == 1 ? " line" : " lines") + " dropped.\n";
        if (!backlog_.push(note)) return false;
        dropped_ = 0;
        return true;
    }

    int waitingDescriptor() const override { return backlog_.empty() ? -1 : fd_; }
    bool crowded() const override { return backlog_.size() > backlog_.capacity() / 2; }

    void flush() override {
        if (backlog_.empty()) return;
        // A reader that is gone takes nothing more; what waited for it goes nowhere.
        if (backlog_.flush([this](const char* bytes, std::size_t size) { return writeNow(bytes, size); }) != 0)
            backlog_.clear();
    }

private:
    ssize_t writeNow(const char* bytes, std::size_t size) {
        if (kind_ == Kind::socket) return platform::socketWriteNow(fd_, bytes, size);
        if (kind_ == Kind::pipe) {
            // The descriptor blocks; a pipe with room for PIPE_BUF takes that much without waiting.
            pollfd entry{fd_, POLLOUT, 0};
            if (poll(&entry, 1, 0) <= 0) {
                errno = EAGAIN;
                return -1;
            }
        }
        return write(fd_, bytes, size);
    }

    const char* name_;
    Kind kind_ = Kind::pipe;
    int fd_ = -1;  // the stream's own descriptor of the file
    dev_t device_ = 0;
    ino_t inode_ = 0;
    OutputBacklog backlog_{standardBacklogLimit};
    std::uint64_t dropped_ = 0;
};

StandardStream standardStreams[2] = {StandardStream("Standard output"), StandardStream("Standard error")};

// The stream that writes to the file `fd` is open on, taking that file on when none does yet.
StandardStream* streamFor(int fd, const struct stat& st, Kind kind) {
    for (StandardStream& stream : standardStreams)
        if (stream.serves(st)) return &stream;
    StandardStream& stream = standardStreams[fd == STDERR_FILENO ? 1 : 0];
    return stream.take(fd, st, kind) ? &stream : nullptr;
}

void writeStandard(int fd, std::string_view line) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return;
    const Kind kind = kindOf(fd, st);
    if (kind == Kind::file) {
        const ssize_t written = write(fd, line.data(), line.size());
        if (written > 0) serviceLog::wrote(static_cast<std::size_t>(written));
        return;
    }
    if (StandardStream* stream = streamFor(fd, st, kind)) stream->queue(line);
}

} // namespace

void diagnostic(std::string_view message, bool error) {
    // One line, cut at 510 bytes, queued whole or not at all, so a line can never be
    // interleaved or stall us.
    const int fd = error ? STDERR_FILENO : STDOUT_FILENO;
    const std::string_view text = message.substr(0, 510);
    auto writeLine = [fd](std::string_view kept) {
        char line[560];  // room for the log's date and time before the 510 bytes
        const std::size_t length = std::min(kept.size(), sizeof line - 1);
        std::copy_n(kept.data(), length, line);
        line[length] = '\n';
        writeStandard(fd, std::string_view(line, length + 1));
    };
    if (!serviceLog::covers(fd)) return writeLine(text);
    for (const auto& entry : serviceLog::entries(text)) writeLine(entry);
}

void startStandardOutput() {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat st{};
        if (fstat(fd, &st) != 0) continue;
        if (const Kind kind = kindOf(fd, st); kind != Kind::file) (void)streamFor(fd, st, kind);
    }
}

void finishStandardOutput() {
    for (StandardStream& stream : standardStreams) (void)stream.sayDropped();
    (void)loopOutputs::finish(standardOutputGrace);
}

} // namespace corvane
