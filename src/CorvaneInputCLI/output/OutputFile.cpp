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
                       std::function<std::string()> closingNote, std::string_view first,
                       std::optional<PrivateFile::Identity> analysed)
    : path_(path), naming_(std::move(naming)), limit_(limit), closingNote_(std::move(closingNote)) {
    PrivateFile file(path, naming_.what, analysed);
    const struct stat st = file.status();
    fd_ = file.release();
    if (closingNote_) noteSize_ = closingNote_().size();

    int error = 0;
    if (S_ISREG(st.st_mode)) {
        error = writeWhole(fd_, first);
    } else {
        // Writes of PIPE_BUF at most reach a FIFO whole, so that its other writers cannot cut
        // into a line. A device that takes nothing (/dev/full) fails here already.
        backlog_.emplace(backlogLimit, S_ISFIFO(st.st_mode) ? PIPE_BUF : 0);
        (void)backlog_->push(first);
        error = backlog_->flush(writerTo(fd_));
    }
    if (error) {
        ::close(fd_);
        throw RuntimeError("Cannot write the " + naming_.what + " " + path + ": " + std::strerror(error));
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
