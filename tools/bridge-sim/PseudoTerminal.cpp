#include "PseudoTerminal.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace corvane::bridgesim {

namespace {

std::system_error systemError(const char* what) { return std::system_error(errno, std::generic_category(), what); }

} // namespace

PseudoTerminal::PseudoTerminal() {
    fd_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd_ < 0) throw systemError("posix_openpt");
    if (grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
        auto error = systemError("grantpt/unlockpt");
        ::close(fd_);
        throw error;
    }
    const char* name = ptsname(fd_);
    if (!name) {
        auto error = systemError("ptsname");
        ::close(fd_);
        throw error;
    }
    slavePath_ = name;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
    // Raw from the start: with the default line discipline our own output would echo back to
    // us before the helper gets round to configuring the terminal. Termios set through the
    // master applies to the slave.
    termios settings{};
    if (tcgetattr(fd_, &settings) == 0) {
        cfmakeraw(&settings);
        cfsetispeed(&settings, B115200);
        cfsetospeed(&settings, B115200);
        tcsetattr(fd_, TCSANOW, &settings);
    }
}

PseudoTerminal::~PseudoTerminal() { close(); }

void PseudoTerminal::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    backlog_.clear();
    backlogBytes_ = 0;
    written_ = 0;
}

bool PseudoTerminal::queue(std::string line) {
    if (fd_ < 0 || hungUp_) return false;
    if (backlogBytes_ + line.size() > backlogLimit) return false;
    backlogBytes_ += line.size();
    backlog_.push_back(std::move(line));
    flush();
    return true;
}

void PseudoTerminal::flush() {
    if (fd_ < 0 || hungUp_) return;
    while (!backlog_.empty()) {
        // Gather whole lines into one write, so a burst of reports costs few system calls.
        std::string chunk = backlog_.front().substr(written_);
        for (std::size_t i = 1; i < backlog_.size() && chunk.size() + backlog_[i].size() <= 4096; ++i)
            chunk += backlog_[i];
        const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
        if (n <= 0) return;  // EAGAIN: the reader is behind; EIO: the next poll tells of the hang-up
        std::size_t done = static_cast<std::size_t>(n);
        while (done > 0 && !backlog_.empty()) {
            const std::size_t left = backlog_.front().size() - written_;
            if (done < left) {
                written_ += done;
                done = 0;
            } else {
                done -= left;
                backlogBytes_ -= backlog_.front().size();
                backlog_.pop_front();
                written_ = 0;
            }
        }
        if (static_cast<std::size_t>(n) < chunk.size()) return;
    }
}

void PseudoTerminal::read(std::vector<std::string>& lines) {
    if (fd_ < 0) return;
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
        if (errno == EIO) noteHangup();
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        const char c = buffer[i];
        if (c == '\n') {
            if (!discarding_) {
                if (!incoming_.empty() && incoming_.back() == '\r') incoming_.pop_back();
                lines.push_back(incoming_);
            }
            incoming_.clear();
            discarding_ = false;
        } else if (!discarding_) {
            if (incoming_.size() >= lineLimit) {
                incoming_.clear();
                discarding_ = true;
            } else {
                incoming_ += c;
            }
        }
    }
}

void PseudoTerminal::noteHangup() {
    if (hungUp_) return;
    hungUp_ = true;
    incoming_.clear();
    discarding_ = false;
    // A line cut in half would glue itself to whatever the next reader gets first; finish it
    // when the slave reopens, and drop the lines nobody will read.
    while (backlog_.size() > (written_ > 0 ? 1u : 0u)) {
        backlogBytes_ -= backlog_.back().size();
        backlog_.pop_back();
    }
}

bool PseudoTerminal::reopened() {
    if (fd_ < 0 || !hungUp_) return false;
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, 0) < 0 || (entry.revents & POLLHUP)) return false;
    hungUp_ = false;
    flush();
    return true;
}

} // namespace corvane::bridgesim
