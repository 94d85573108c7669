#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInput/driver/uhid/UhidPointers.h"
#include "linux-iokit/SocketProblem.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <ctime>
#include <limits>
#include <random>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace corvane::platform {

std::uint64_t uptimeNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t uptimeMicroseconds() { return uptimeNanoseconds() / 1000; }

double uptimeSeconds() { return static_cast<double>(uptimeNanoseconds()) / 1e9; }

std::optional<std::string> executablePath() {
    // The path the program was started by, as macOS reports it: an update that switches a link
    // (current -> v1 becoming current -> v2) changes what it names. /proc/self/exe is resolved
    // once at exec and would name v1 for ever. A relative path stays right, as we never chdir.
    if (auto started = reinterpret_cast<const char*>(getauxval(AT_EXECFN)); started && *started)
        return std::string(started);
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::array<std::uint64_t, 4>> fileIdentity(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::array<std::uint64_t, 4>{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                        static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                                        static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::string> applicationSupportDirectory() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state) return std::string(state);
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::string(home) + "/.local/state";
}

// Test hook: the stand-in system lets a test put a broken lsof in its place (CORVANE_LSOF).
const char* lsofPath() {
    const char* stand = std::getenv("CORVANE_LSOF");
    return stand && *stand ? stand : "/usr/bin/lsof";
}

std::optional<std::string> processName(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.empty()) return std::nullopt;
    return name;
}

namespace {

bool iokitSocketSet() {
    const char* socket = std::getenv("CORVANE_IOKIT_SOCKET");
    return socket && *socket;
}

} // namespace

// IOKit here is the project's stand-in, which serves the registry from that socket. Without
// the socket the kernel's way is taken when /dev/uhid opens, and then nothing is missing; where
// /dev/uhid exists and is refused, that is the likelier problem.
std::optional<std::string> iokitSocketProblem() {
    auto problem = linuxiokit::socketProblem();
    if (!problem || iokitSocketSet() || ::access(UhidDevice::devicePath, F_OK) != 0) return problem;
    const int fd = ::open(UhidDevice::devicePath, O_RDWR | O_CLOEXEC);
    const int error = errno;
    if (fd >= 0) {
        ::close(fd);
        return std::nullopt;
    }
    // One sentence: the socket's line ends with its full stop.
    if (problem->ends_with('.')) problem->pop_back();
    return *problem + "; and " + UhidDevice::devicePath + " cannot be opened (" + std::strerror(error) + "): the udev rule " +
           UhidDevice::udevRule + " grants it to the logged-in user.";
}

bool bridgesInSysfs() { return !iokitSocketSet(); }

std::optional<KernelPointerDevices> kernelPointerDevices() {
    if (iokitSocketSet()) return std::nullopt;
    const int fd = ::open(UhidDevice::devicePath, O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    return KernelPointerDevices{[] { return std::unique_ptr<PointerEndpoint>(new UhidTrackpad()); },
                                [] { return std::unique_ptr<PointerEndpoint>(new UhidMouse()); }};
}

std::uint32_t random32() {
    static std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint32_t>(generator());
}

// Linux has no SO_NOSIGPIPE; socketWrite passes MSG_NOSIGNAL instead.
bool preventSigpipe(int) { return true; }

ssize_t socketWrite(int fd, const void* bytes, std::size_t count) { return send(fd, bytes, count, MSG_NOSIGNAL); }

ssize_t socketWriteNow(int fd, const void* bytes, std::size_t count) {
    return send(fd, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
}

namespace {

// The stand-in for launchd's system, for tests: its log is this file.
const char* standInSystemLog() {
    const char* path = std::getenv("CORVANE_SYSTEM_LOG");
    return path && *path ? path : nullptr;
}

} // namespace

// systemd's journal keeps what a service prints.
bool serviceOutputIsDropped() { return standInSystemLog() != nullptr; }

void systemLog(const std::string& line) {
    if (const char* path = standInSystemLog()) {
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return;
        const std::string text = line + "\n";
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
        return;
    }
    ::syslog(LOG_USER | LOG_WARNING, "%s", line.c_str());
}

std::optional<ProcessStanding> processStanding(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return std::nullopt;
    ProcessStanding standing;
    bool stateSeen = false, userSeen = false;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "State:") {
            char state = 0;
            fields >> state;
            standing.zombie = state == 'Z';
            stateSeen = true;
        } else if (key == "Uid:") {
            fields >> standing.user;  // real, effective, saved, file system
            userSeen = static_cast<bool>(fields);
        }
    }
    if (!stateSeen || !userSeen) return std::nullopt;
    return standing;
}

std::optional<std::int64_t> bootTime() {
    std::ifstream stat("/proc/stat");
    for (std::string key; stat >> key;) {
        if (key == "btime") {
            std::int64_t seconds = 0;
            if (stat >> seconds) return seconds;
            return std::nullopt;
        }
        stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

} // namespace corvane::platform
