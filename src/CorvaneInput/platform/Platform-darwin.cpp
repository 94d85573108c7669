#include "CorvaneInput/platform/Platform.h"

#include <mach-o/dyld.h>
#include <climits>
#include <libproc.h>
#include <cstdlib>
#include <pwd.h>
#include <sysdir.h>
#include <vector>
#include <ctime>
#include <sys/socket.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace corvane::platform {

// The runtime loop's clock. CLOCK_UPTIME_RAW (mach_absolute_time) stands still while the Mac
// sleeps, as steady_clock does here: a system sleep looks to the loop like no time at all, so it
// is not taken for a suspension of the helper. The bridge's clock went on meanwhile (or the
// bridge was powered down and its console went away), so the stream's first records after the
// wake fail their clock window and the stream is renewed once. A stop of the process (SIGSTOP,
// a debugger) does advance this clock and is caught by the loop's turn gap.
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

namespace {

// The user's home for a leading "~": $HOME as the shell would, else the account's own entry
// (launchd agents and sudo may leave HOME unset).
std::optional<std::string> homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home);
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        !*found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

} // namespace

// The first Application Support directory the system reports for the user domain; sysdir
// gives it as "~/Library/Application Support".
std::optional<std::string> applicationSupportDirectory() {
    char path[PATH_MAX];
    sysdir_search_path_enumeration_state state =
        sysdir_start_search_path_enumeration(SYSDIR_DIRECTORY_APPLICATION_SUPPORT, SYSDIR_DOMAIN_MASK_USER);
    if (sysdir_get_next_search_path_enumeration(state, path) == 0) return std::nullopt;
    std::string directory(path);
    if (directory.empty() || directory[0] != '~') return directory;
    if (directory.size() > 1 && directory[1] != '/') return std::nullopt;  // another user's home: not ours
    auto home = homeDirectory();
    if (!home) return std::nullopt;
    return *home + directory.substr(1);
}

const char* lsofPath() { return "/usr/sbin/lsof"; }

std::optional<std::string> processName(pid_t pid) {
    char name[256] = {};
    if (proc_name(pid, name, sizeof name) <= 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

// IOKit is the system's own here.
std::optional<std::string> iokitSocketProblem() { return std::nullopt; }

std::optional<KernelPointerDevices> kernelPointerDevices() { return std::nullopt; }

bool bridgesInSysfs() { return false; }

std::uint32_t random32() { return arc4random(); }

bool preventSigpipe(int fd) {
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
}

ssize_t socketWrite(int fd, const void* bytes, std::size_t count) { return write(fd, bytes, count); }

// SO_NOSIGPIPE would change a socket other processes share; the flag asks for this send only.
ssize_t socketWriteNow(int fd, const void* bytes, std::size_t count) {
    return send(fd, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// launchd connects an agent's output to /dev/null unless told a path.
bool serviceOutputIsDropped() { return true; }

// syslog reaches the unified log, where Console and `log show` find it.
void systemLog(const std::string& line) { ::syslog(LOG_USER | LOG_WARNING, "%s", line.c_str()); }

std::optional<ProcessStanding> processStanding(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
    kinfo_proc info{};
    std::size_t size = sizeof info;
    // A pid that names no process gives success with nothing filled in.
    if (sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
    return ProcessStanding{info.kp_proc.p_stat == SZOMB, info.kp_eproc.e_pcred.p_ruid};
}

std::optional<std::int64_t> bootTime() {
    timeval booted{};
    std::size_t size = sizeof booted;
    if (sysctlbyname("kern.boottime", &booted, &size, nullptr, 0) != 0 || size != sizeof booted) return std::nullopt;
    return static_cast<std::int64_t>(booted.tv_sec);
}

} // namespace corvane::platform
