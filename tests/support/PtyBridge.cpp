/*
 * Drives the master side of a pseudo-terminal for tests. Reading goes through pump(), which drains
 * the descriptor and cuts the bytes into lines; a finished line goes both to pending_, which the
 * readers consume, and to history_, which keeps it. The waiting calls alternate pump() with a
 * short poll or sleep until their deadline, and write() loops until the master has taken all the
 * bytes. The line buffers have no lock, so reads from several threads need coordination outside.
 */
#include "support/PtyBridge.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace corvane::testing {

namespace {

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// The lower bound of 0 matters because poll() takes a negative timeout as "wait forever". With a
// cap of 20, 300 ms left gives 20, 7 ms gives 7 and a passed deadline gives 0.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline, int cap) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, cap));
}

} // namespace

PtyBridge::PtyBridge(bool raw) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) throw systemError("posix_openpt");
    // Children (the helper, lsof) must not inherit the master, or they would keep the pair alive.
    if (fcntl(master_, F_SETFD, FD_CLOEXEC) != 0 || fcntl(master_, F_SETFL, O_NONBLOCK) != 0 ||
        grantpt(master_) != 0 || unlockpt(master_) != 0) {
        // close() may overwrite errno, which systemError() reads for its message. The descriptor
        // is closed here because a constructor that throws never reaches its destructor.
        int saved = errno;
        close(master_);
        errno = saved;
        throw systemError("pseudo-terminal setup");
    }
    char name[256];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        int saved = errno;
        close(master_);
        errno = saved;
        throw systemError("ptsname_r");
    }
    path_ = name;
    if (raw) {
        termios settings = attributes();
        cfmakeraw(&settings);
        setAttributes(settings);
    }
}

PtyBridge::~PtyBridge() {
    if (master_ >= 0) close(master_);
}

termios PtyBridge::attributes() const {
    termios settings{};
    if (tcgetattr(master_, &settings) != 0) throw systemError("tcgetattr on the master");
    return settings;
}

void PtyBridge::setAttributes(const termios& settings) {
    if (tcsetattr(master_, TCSANOW, &settings) != 0) throw systemError("tcsetattr on the master");
}

bool PtyBridge::pump() {
    if (master_ < 0) return false;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                char byte = buffer[i];
                if (byte != '\n') {
                    partial_.push_back(byte);
                    continue;
                }
                // Only a CR directly before the LF goes: "a\rb\r\n" yields "a\rb". partial_
                // outlives the call, so a line split between two reads, even between CR and LF, is
                // still joined correctly.
                if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
                pending_.push_back(partial_);
                history_.push_back(partial_);
                partial_.clear();
            }
            continue;
        }
        // Drained for now, or interrupted by a signal; the waiting callers pump again, so neither
        // counts as a hang-up.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        // EIO (Linux) or end of file: no slave is open right now. Not an error for the bridge.
        if (n == 0 || errno == EIO) return false;
        throw systemError("read from the master");
    }
}

void PtyBridge::waitReadable(std::chrono::steady_clock::time_point deadline, bool hungUp) {
    int wait = millisecondsUntil(deadline, hungUp ? 5 : 20);
    if (hungUp) {
        // A hung-up master polls readable at once; sleep instead of spinning.
        poll(nullptr, 0, wait);
        return;
    }
    pollfd entry{master_, POLLIN, 0};
    poll(&entry, 1, wait);
}

std::vector<std::string> PtyBridge::readLines() {
    pump();
    std::vector<std::string> lines;
    lines.swap(pending_);
    return lines;
}

std::optional<std::string> PtyBridge::waitForLine(const Predicate& predicate, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool open = pump();
        // Lines behind the match stay in pending_ for the next call. Pumping comes before the
        // deadline check, so even a zero timeout looks at what has already arrived.
        while (!pending_.empty()) {
            std::string line = std::move(pending_.front());
            pending_.erase(pending_.begin());
            if (predicate(line)) return line;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        waitReadable(deadline, !open);
    }
}

std::optional<std::string> PtyBridge::waitForLine(std::string_view line, std::chrono::milliseconds timeout) {
    std::string wanted(line);
    return waitForLine([&wanted](const std::string& candidate) { return candidate == wanted; }, timeout);
}

std::vector<std::string> PtyBridge::collectFor(std::chrono::milliseconds duration) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        bool open = pump();
        if (std::chrono::steady_clock::now() >= deadline) break;
        waitReadable(deadline, !open);
    }
    // Also returns lines that were pending before the call, and pumps once more for late bytes.
    return readLines();
}

void PtyBridge::write(std::string_view bytes) {
    if (master_ < 0) throw std::runtime_error("the bridge is disconnected");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!bytes.empty()) {
        ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n > 0) {
            // The terminal may take only part of the bytes; the rest goes out on the next round.
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) throw systemError("write to the master");
        // Reached only when a write took nothing, so a slow transfer that still makes progress may
        // run past the five seconds.
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("the helper does not take the bridge's output");
        pollfd entry{master_, POLLOUT, 0};
        poll(&entry, 1, millisecondsUntil(deadline, 20));
    }
}

void PtyBridge::writeLine(std::string_view line, bool crlf) {
    std::string bytes(line);
    bytes += crlf ? "\r\n" : "\n";
    write(bytes);
}

void PtyBridge::disconnect() {
    if (master_ < 0) return;
    close(master_);
    // The -1 makes later pumps report a hang-up and writes throw, and keeps the destructor from
    // closing the descriptor a second time.
    master_ = -1;
}

} // namespace corvane::testing
