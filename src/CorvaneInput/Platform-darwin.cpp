#include "CorvaneInput/Platform.h"

#include <mach-o/dyld.h>
#include <cstdlib>
#include <ctime>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::platform {

std::uint64_t uptimeNanoseconds() { return clock_gettime_nsec_np(CLOCK_UPTIME_RAW); }

std::uint64_t uptimeMicroseconds() { return uptimeNanoseconds() / 1000; }

double uptimeSeconds() { return static_cast<double>(uptimeNanoseconds()) / 1e9; }

std::optional<std::string> executablePath() {
    char buffer[4096];
    std::uint32_t size = sizeof buffer;
    if (_NSGetExecutablePath(buffer, &size) != 0) return std::nullopt;
    return std::string(buffer);
}

std::optional<std::array<std::uint64_t, 4>> fileIdentity(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::array<std::uint64_t, 4>{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                        static_cast<std::uint64_t>(st.st_mtimespec.tv_sec),
                                        static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::string> applicationSupportDirectory() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::string(home) + "/Library/Application Support";
}

const char* lsofPath() { return "/usr/sbin/lsof"; }

std::uint32_t random32() { return arc4random(); }

bool preventSigpipe(int fd) {
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
}

ssize_t socketWrite(int fd, const void* bytes, std::size_t count) { return write(fd, bytes, count); }

} // namespace corvane::platform
