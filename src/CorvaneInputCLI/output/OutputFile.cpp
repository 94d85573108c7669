#include "CorvaneInputCLI/output/OutputFile.h"

#include "CorvaneInputCLI/output/StandardStreams.h"
#include "CorvaneInputCLI/process/RuntimeError.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

namespace {

// Room for a minute or more of a busy trace while its reader pauses.
constexpr std::size_t backlogLimit = 1 << 20;

std::string countText(std::uint64_t lines) { return std::to_string(lines) + (lines == 1 ? " line" : " lines"); }

// Why the link at `path` must not be followed: it is another user's, in a directory anyone may
// write to but only a file's owner may change (sticky), such as /tmp. Anyone could have put it
// there, pointing at a file of ours. None for a link that is not such.
std::optional<std::string> foreignLink(const std::string& path) {
    struct stat link{}, directory{};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || link.st_uid == ::geteuid()) return std::nullopt;
    const std::size_t slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(parent.c_str(), &directory) != 0) return std::nullopt;
    if (!(directory.st_mode & S_ISVTX) || !(directory.st_mode & S_IWOTH)) return std::nullopt;
    return "it is a link another user made in a shared directory";
}

// Creates or opens `path` for writing without truncating it yet, and without waiting for a
// FIFO's reader; the descriptor, or the reason it may not be used.
int openPrivately(const std::string& path, std::string& refusal) {
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW, 0600);
    if (fd < 0 && (errno == ELOOP || errno == EACCES)) {
        // The name is a link (a system guarding such links may refuse it outright). It is
        // followed unless someone else may have planted it; the sticky bit keeps anyone but its
        // owner from swapping it for another meanwhile.
        const int error = errno;
        if (auto foreign = foreignLink(path)) {
            refusal = *foreign;
            return -1;
        }
        if (error == ELOOP)
            fd = ::open(path.c_str(), flags, 0600);
        else
            errno = error;
    }
    if (fd < 0) {
        const int error = errno;
        struct stat st{};
        refusal = error == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) ? "no process is reading it"
                                                                                          : std::strerror(error);
        return -1;
    }
    // What was opened, not what the name said a moment ago: a file or FIFO of another user
    // would hand them the session. Devices belong to the system and are not asked.
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        refusal = std::strerror(errno);
    } else if ((S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) && st.st_uid != ::geteuid()) {
        refusal = "it belongs to another user";
    } else if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        refusal = std::strerror(errno);
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

// Writes all of `bytes` to a regular file, going on after short writes; 0, or the error that
// stopped it.
int writeWhole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count > 0)
            bytes.remove_prefix(static_cast<std::size_t>(count));
        else if (count == 0)
            return ENOSPC;
        else if (errno != EINTR)
            return errno;
    }
    return 0;
}

// What a backlog writes to `fd` with: the descriptor is non-blocking.
auto writerTo(int fd) {
    return [fd](const char* bytes, std::size_t size) { return ::write(fd, bytes, size); };
}

// The LF-ended lines in `bytes`, at least one: what a refused write drops.
std::uint64_t lineCount(std::string_view bytes) {
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n')));
}

} // namespace

OutputFile::OutputFile(const std::string& path, Naming naming, std::uint64_t limit,
                       std::function<std::string()> closingNote, std::string_view first)
    : path_(path), naming_(std::move(naming)), limit_(limit), closingNote_(std::move(closingNote)) {
    auto failed = [&](const std::string& reason) {
        return RuntimeError("Cannot write the " + naming_.what + " " + path + ": " + reason);
    };
    std::string refusal;
    fd_ = openPrivately(path, refusal);
    if (fd_ < 0) throw failed(refusal);
    if (closingNote_) noteSize_ = closingNote_().size();

    struct stat st{};
    int error = ::fstat(fd_, &st) == 0 ? 0 : errno;
    if (!error && S_ISREG(st.st_mode)) {
        error = writeWhole(fd_, first);
    } else if (!error) {
        // Writes of PIPE_BUF at most reach a FIFO whole, so that its other writers cannot cut
        // into a line. A device that takes nothing (/dev/full) fails here already.
        backlog_.emplace(backlogLimit, S_ISFIFO(st.st_mode) ? PIPE_BUF : 0);
        (void)backlog_->push(first);
        error = backlog_->flush(writerTo(fd_));
    }
    if (error) {
        ::close(fd_);
        throw failed(std::strerror(error));
    }
    if (backlog_) loopOutputs::add(*this);
    written_ = first.size();
}

OutputFile::~OutputFile() {
    if (backlog_) {
        // Lines still queued now never reach the reader either.
        if (!loopOutputs::finish(*this, grace)) dropped_ += lineCount(backlog_->waiting());
        sayDropped();
        loopOutputs::remove(*this);
    }
    if (fd_ >= 0) ::close(fd_);
}

int OutputFile::waitingDescriptor() const { return backlog_ && !backlog_->empty() ? fd_ : -1; }

void OutputFile::flush() {
    if (!backlog_ || backlog_->empty()) return;
    if (const int error = backlog_->flush(writerTo(fd_))) {
        backlog_->clear();
        if (!stopped_) failed(error);
    }
}

void OutputFile::failed(int error) {
    stop("Cannot write the " + naming_.what + " " + path_ + ": " + std::strerror(error) + "; " + naming_.what +
         " stopped.");
}

void OutputFile::sayDropped() {
    if (dropped_ == 0) return;
    diagnostic("CorvaneInput: The " + naming_.what + " " + path_ + " fell behind; " + countText(dropped_) + " dropped.",
               true);
    dropped_ = 0;
}

bool OutputFile::write(std::string_view lines) {
    if (stopped_) return false;
    if (limit_ != 0 && written_ + lines.size() + noteSize_ > limit_) {
        const std::string note = closingNote_ ? closingNote_() : std::string();
        if (!note.empty() && written_ + note.size() <= limit_) {
            if (backlog_ ? backlog_->push(note) : writeWhole(fd_, note) == 0) written_ += note.size();
        }
        stop("The " + naming_.what + " " + path_ + " reached its limit of " + std::to_string(limit_) +
             " bytes and stopped; " + naming_.limitOption + " sets another.");
        return false;
    }
    if (backlog_) {
        if (!backlog_->push(lines)) {
            flush();
            if (stopped_) return false;
            if (!backlog_->push(lines)) {
                dropped_ += lineCount(lines);
                return true;
            }
        }
        written_ += lines.size();
        sayDropped();
        flush();
        return !stopped_;
    }
    if (const int error = writeWhole(fd_, lines)) {
        // A line cut short would run into whatever comes after it: the file ends before it.
        (void)::ftruncate(fd_, static_cast<off_t>(written_));
        failed(error);
        return false;
    }
    written_ += lines.size();
    return true;
}

void OutputFile::stop(const std::string& why) {
    stopped_ = true;
    // A backlog keeps its descriptor until the end, to pass on what it still holds.
    if (!backlog_) {
        ::close(fd_);
        fd_ = -1;
    }
    diagnostic("CorvaneInput: " + why, true);
}

} // namespace corvane
