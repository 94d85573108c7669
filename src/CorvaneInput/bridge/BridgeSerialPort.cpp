#include "CorvaneInput/bridge/BridgeSerialPort.h"

#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInput/platform/StopRequest.h"
#include "CorvaneInput/base/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane {

namespace {

const char* const inUse = "Console is already in use; quit its setup app or other helper.";
const char* const otherOwner = "Console has another owner; quit its setup app or other helper.";

// lsof answers at once on a healthy system, but can take seconds on macOS and hangs on an
// unreachable network mount; past this it is killed and the console's owners stay unknown.
constexpr std::uint64_t probeLimitNanos = 10'000'000'000ULL;
constexpr const char* probeLimitText = "10 seconds";
// After a stop request the probe gets this much longer at most: a healthy lsof is done by then.
constexpr std::uint64_t stopGraceNanos = 1'000'000'000ULL;
// lsof -t writes one process id a line: this is room for dozens of owners, and past it the
// answer is already "another owner". Reading on would let a broken lsof fill the memory.
constexpr std::size_t probeOutputLimit = 1024;
// Owners named in a refusal, at most.
constexpr std::size_t namedOwnersLimit = 5;

struct ProbeResult {
    enum class End { finished, timedOut, stopped };
    End end = End::finished;
    int status = 0;  // as waitpid reports it
    std::string output;
    bool cut = false;  // the output went past its limit; lsof was ended there
};

// Runs lsof on the device without a shell: its output on a pipe, its errors discarded. It ends
// by `deadline` (uptime nanoseconds) at the latest.
ProbeResult runOwnershipProbe(const std::string& path, std::uint64_t deadline) {
    const char* program = platform::lsofPath();
    int ends[2];
    if (pipe(ends) != 0) throw Error(std::string("Cannot run ") + program + ": " + std::strerror(errno));
    // Only the dup2'd copy may reach the child; the originals must not keep the pipe open.
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    fcntl(ends[1], F_SETFD, FD_CLOEXEC);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::string dashT = "-t", dashes = "--", device = path;
    char* argv[] = {const_cast<char*>(program), dashT.data(), dashes.data(), device.data(), nullptr};
    pid_t child = -1;
    int started = posix_spawn(&child, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (started != 0) {
        close(ends[0]);
        throw Error(std::string("Cannot run ") + program + ": " + std::strerror(started));
    }

    // One deadline for the whole probe, its output and its exit, in short slices so that a stop
    // request is seen at once (a restarted read would not notice it) and brings it forward.
    ProbeResult result;
    bool reading = true;
    char buffer[4096];
    for (;;) {
        const std::uint64_t now = platform::uptimeNanoseconds();
        const bool stopping = stopRequested();
        if (stopping) {
            // A probe cut short by a stop is the first step of the ending.
            beginEnding();
            deadline = std::min(deadline, now + endingGrace(stopGraceNanos));
        }
        if (now >= deadline) {
            result.end = stopping ? ProbeResult::End::stopped : ProbeResult::End::timedOut;
            break;
        }
        const int sliceMs = static_cast<int>(std::min<std::uint64_t>((deadline - now) / 1'000'000 + 1, 50));
        if (reading) {
            pollfd entry{ends[0], POLLIN, 0};
            if (poll(&entry, 1, sliceMs) <= 0) continue;
            ssize_t n = read(ends[0], buffer, sizeof buffer);
            if (n > 0) {
                result.output.append(buffer, std::min(static_cast<std::size_t>(n), probeOutputLimit + 1 - result.output.size()));
                if (result.output.size() > probeOutputLimit) {
                    result.cut = true;
                    break;
                }
            } else if (n == 0 || errno != EINTR) {
                reading = false;
            }
            continue;
        }
        pid_t reaped = waitpid(child, &result.status, WNOHANG);
        if (reaped == child) break;
        if (reaped < 0 && errno != EINTR) {
            result.status = -1;  // unknown fate: judged as a failed probe
            break;
        }
        if (reaped == 0) usleep(5000);
    }
    close(ends[0]);
    if (result.end != ProbeResult::End::finished || result.cut) {
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return result;
}

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The whitespace-separated words of lsof's output.
std::vector<std::string_view> wordsOf(std::string_view rest) {
    std::vector<std::string_view> words;
    while (!rest.empty()) {
        if (isWhitespace(rest.front())) {
            rest.remove_prefix(1);
            continue;
        }
        std::size_t length = 0;
        while (length < rest.size() && !isWhitespace(rest[length])) ++length;
        words.push_back(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    return words;
}

// A word of lsof's output as a process id, or none.
std::optional<std::int32_t> processIdOf(std::string_view token) {
    if (token.size() > 1 && token.front() == '+' && token[1] != '-') token.remove_prefix(1);
    std::int32_t value = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return value;
}

// Passes when lsof ran normally and named nobody but this process.
bool probePasses(const ProbeResult& probe) {
    if (probe.cut || probe.status == -1 || !WIFEXITED(probe.status)) return false;
    int code = WEXITSTATUS(probe.status);
    if (code != 0 && code != 1) return false;
    if (!isValidUtf8(probe.output)) return false;
    const pid_t self = getpid();
    for (std::string_view word : wordsOf(probe.output)) {
        auto pid = processIdOf(word);
        if (!pid || *pid != self) return false;
    }
    return true;
}

// "The console is open in screen (pid 4242)." for the other processes lsof named; empty when
// it named none, so that the user can tell whom to quit.
std::string ownersOf(const ProbeResult& probe) {
    // A cut output ends inside a line: only whole ones count.
    const std::string_view whole =
        probe.cut ? std::string_view(probe.output).substr(0, probe.output.find_last_of('\n') + 1) : probe.output;
    if (!isValidUtf8(whole)) return {};
    std::string named;
    std::size_t count = 0;
    for (std::string_view word : wordsOf(whole)) {
        auto pid = processIdOf(word);
        if (!pid || *pid == getpid()) continue;
        if (++count > namedOwnersLimit) {
            named += " and others";
            break;
        }
        if (!named.empty()) named += ", ";
        const auto name = platform::processName(*pid);
        named += name ? *name + " (pid " + std::to_string(*pid) + ")" : "pid " + std::to_string(*pid);
    }
    return named.empty() ? named : "The console is open in " + named + ".";
}

} // namespace

BridgeSerialPort::BridgeSerialPort(const std::string& path) : path_(path) {
    // Close-on-exec keeps the lsof child from holding the device and naming itself as an owner.
    fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        int error = errno;
        // Another helper's exclusive hold refuses the open itself: that console is busy too.
        throw PortError(std::string("Cannot open console: ") + std::strerror(error), error == EBUSY);
    }
    // A plain file or /dev/null opens fine and then refuses the terminal calls below, which
    // would read as someone else's hold: say what it is instead.
    if (!isatty(fd_)) {
        close(fd_);
        fd_ = -1;
        throw PortError(path + " is not a serial console; give --port the bridge's console.", false);
    }
    // Tracked in a local: the optimiser may drop member stores of an object whose constructor
    // is about to throw, and the clean-up below must see that exclusive mode is on.
    bool exclusive = false;
    try {
        if (flock(fd_, LOCK_EX | LOCK_NB) != 0) throw PortError(inUse, true);
        if (ioctl(fd_, TIOCEXCL) != 0) throw PortError(inUse, true);
        exclusive = exclusive_ = true;

        const ProbeResult probe = runOwnershipProbe(path, probeDeadline());
        if (probe.end == ProbeResult::End::timedOut)
            throw PortError(std::string("Cannot tell whether another process has the console open: lsof did not "
                                        "finish within ") + probeLimitText + ".",
                            false);
        if (probe.end == ProbeResult::End::stopped)
            throw PortError("Stopped while checking whether another process has the console open.", false);
        if (!probePasses(probe)) throw PortError(otherOwner, true, ownersOf(probe));

        if (tcgetattr(fd_, &saved_) != 0) throw PortError("Cannot read console settings.", false);
        termios raw = saved_;
        cfmakeraw(&raw);
        // A USB console has no modem lines worth obeying: without CLOCAL a carrier drop hangs
        // the line up, reads end, and the bridge looks gone. CREAD keeps the receiver on.
        raw.c_cflag |= CLOCAL | CREAD;
        if (cfsetspeed(&raw, B115200) != 0 || tcsetattr(fd_, TCSANOW, &raw) != 0)
            throw PortError("Cannot configure console.", false);
        configured_ = true;
        // Whatever waits unread was said to an earlier connection (the answer to its last
        // "cancel", say); this one starts with what the bridge says from now on.
        (void)tcflush(fd_, TCIFLUSH);
    } catch (...) {
        if (exclusive) ioctl(fd_, TIOCNXCL);
        close(fd_);
        fd_ = -1;
        throw;
    }
    // Restart the bridge's view of the session. Pseudo-terminals refuse both; that is fine.
    int drop = TIOCM_DTR;
    int raise = TIOCM_DTR | TIOCM_RTS;
    (void)ioctl(fd_, TIOCMBIC, &drop);
    (void)ioctl(fd_, TIOCMBIS, &raise);
}

bool BridgeSerialPort::isBusy(const std::string& path) {
    return isBusy(path, probeDeadline());
}

std::uint64_t BridgeSerialPort::probeDeadline() { return platform::uptimeNanoseconds() + probeLimitNanos; }

bool BridgeSerialPort::isBusy(const std::string& path, std::uint64_t deadline) {
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EBUSY) return true;  // in another process's exclusive use
        throw PortError(std::string("Cannot open console: ") + std::strerror(error), false);
    }
    // Closed before lsof looks: a helper opening the console meanwhile must not find us on it.
    close(fd);
    if (platform::uptimeNanoseconds() >= deadline)
        throw PortError(std::string("lsof did not finish within ") + probeLimitText + ".", false);
    const ProbeResult probe = runOwnershipProbe(path, deadline);
    if (probe.end != ProbeResult::End::finished)
        throw PortError(std::string("lsof did not finish within ") + probeLimitText + ".", false);
    return !probePasses(probe);
}

BridgeSerialPort::~BridgeSerialPort() { release(); }

void BridgeSerialPort::release() {
    if (fd_ < 0) return;
    // Restore first, so whoever opens the device next finds the settings it had.
    if (configured_) tcsetattr(fd_, TCSANOW, &saved_);
    if (exclusive_) ioctl(fd_, TIOCNXCL);
    close(fd_);
    fd_ = -1;
    configured_ = false;
    exclusive_ = false;
    outgoing_.clear();
}

void BridgeSerialPort::send(std::string_view line) {
    if (!outgoing_.pushLine(line)) throw PortError("Console write backlog exceeded its limit.", false);
    flush();
}

void BridgeSerialPort::flush() {
    if (outgoing_.flush([this](const char* bytes, std::size_t count) { return ::write(fd_, bytes, count); }) != 0)
        throw PortError("Console write failed.", false);
}

void BridgeSerialPort::finish(std::string_view lines) {
    outgoing_.clear();
    if (!outgoing_.pushLine(lines)) return;
    // The last word is best effort, given a moment to go out; the port closes either way.
    const std::uint64_t deadline = platform::uptimeNanoseconds() + endingGrace(100'000'000ULL);
    const auto write = [this](const char* bytes, std::size_t count) { return ::write(fd_, bytes, count); };
    while (outgoing_.flush(write) == 0 && !outgoing_.empty()) {
        if (platform::uptimeNanoseconds() >= deadline) break;
        pollfd entry{fd_, POLLOUT, 0};
        (void)poll(&entry, 1, 5);
    }
}

ConsolePort::Standing BridgeSerialPort::read(ConsoleReader& reader, int reads) {
    char buffer[4096];
    for (int done = 0; done < reads; ++done) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n == 0) return Standing::closed;
        if (n < 0) return errno == EAGAIN || errno == EINTR ? Standing::open : Standing::failed;
        const std::string_view bytes(buffer, static_cast<std::size_t>(n));
        reader.received(bytes);
        incoming_.feed(bytes, [&](std::string_view line) { reader.line(line); },
                       [&] { reader.lost(incoming_.discarding()); });
    }
    return Standing::open;
}

} // namespace corvane
