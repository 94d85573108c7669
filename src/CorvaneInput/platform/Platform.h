#pragma once
// Everything that differs between macOS and Linux. CMake picks Platform-darwin.cpp or
// Platform-linux.cpp; callers never need an #ifdef.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace corvane {
class PointerEndpoint;
}

namespace corvane::platform {

// The monotonic uptime clock, in nanoseconds and in whole microseconds (ns / 1000).
std::uint64_t uptimeNanoseconds();
std::uint64_t uptimeMicroseconds();
// The same clock in seconds, for the waits that are specified in seconds.
double uptimeSeconds();

// The path the running program was started by (links unresolved, so that switching a link to
// another version shows as a change), when the system knows it.
std::optional<std::string> executablePath();

// Device, inode, modification time in whole seconds and size of a file; none when stat fails.
std::optional<std::array<std::uint64_t, 4>> fileIdentity(const std::string& path);

// The user's Application Support directory (on Linux: $XDG_STATE_HOME, else ~/.local/state).
std::optional<std::string> applicationSupportDirectory();

// Where lsof lives on this system. Test hook (Linux): CORVANE_LSOF names another program.
const char* lsofPath();

// The command name of a running process, for telling the user who holds the console; none
// when the process is gone or its name cannot be read.
std::optional<std::string> processName(pid_t pid);

// Where IOKit is our stand-in served on the socket named by CORVANE_IOKIT_SOCKET (Linux), one
// line on why that socket cannot be reached (unset, no such file, refused); none when it can,
// and always none on macOS. Without the socket no driver or bridge can be found, which
// otherwise looks like a missing driver or bridge.
std::optional<std::string> iokitSocketProblem();

// The kernel's own virtual trackpad and mouse, when they take the reports instead of the
// product's driver: on Linux, uhid devices, when /dev/uhid opens and CORVANE_IOKIT_SOCKET is
// unset (the stand-in driver is the Mac's road). None otherwise, and always on macOS.
struct KernelPointerDevices {
    std::function<std::unique_ptr<PointerEndpoint>()> trackpad;
    std::function<std::unique_ptr<PointerEndpoint>()> mouse;
};
std::optional<KernelPointerDevices> kernelPointerDevices();

// Whether bridges are found through sysfs (Linux without CORVANE_IOKIT_SOCKET) rather than
// through IOKit.
bool bridgesInSysfs();

// A uniform random 32-bit value.
std::uint32_t random32();

// Prepares a connected socket so that writing to a closed peer cannot raise SIGPIPE.
// Returns false when the option cannot be set.
bool preventSigpipe(int fd);

// Writes to a socket without raising SIGPIPE, whatever the platform offers for that.
ssize_t socketWrite(int fd, const void* bytes, std::size_t count);
// Sends to a socket without waiting for room (EAGAIN instead) and without raising SIGPIPE,
// whatever the socket's own flags: for a socket shared with other processes, whose flags are
// not ours to change.
ssize_t socketWriteNow(int fd, const void* bytes, std::size_t count);

// Whether the service manager drops a service's standard output and error when its definition
// names no file for them: launchd does (macOS); systemd keeps them in the journal (Linux).
// Test hook (Linux): with CORVANE_SYSTEM_LOG set the system is taken for launchd's: the output
// counts as dropped, and systemLog appends to the file it names.
bool serviceOutputIsDropped();

// Says `line` in the system's log, where a user looks for a service whose output is dropped
// (Console on macOS, the journal on Linux). Failures are ignored: there is nowhere else to say it.
void systemLog(const std::string& line);

// What the system says of a process that exists: whether it is a zombie (it has exited and
// waits for its parent to reap it) and its real user id. None when there is no such process.
struct ProcessStanding {
    bool zombie = false;
    uid_t user = 0;
};
std::optional<ProcessStanding> processStanding(pid_t pid);

// When the system last started, in whole seconds since the epoch (rounded down); none when it
// cannot be told.
std::optional<std::int64_t> bootTime();

} // namespace corvane::platform
