#pragma once
// Where the service's output goes when the service manager would drop it. launchd gives an
// agent /dev/null for standard output and error unless its definition names a file, and a file
// named there grows without end. Instead the service writes to "input-helper.log" in the state
// directory, moved to "input-helper.log.1" whenever it passes a limit, so the two files hold at
// most about twice the limit and the newest lines are always kept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::serviceLog {

inline constexpr std::uintmax_t defaultLimit = 1024 * 1024;

// The log's path in the state directory.
std::string path();

// When the system drops a service's output (platform::serviceOutputIsDropped) and standard
// output and error both go to /dev/null, sends both to the log. Safe to call again.
void keepDroppedOutput();

// Sends each descriptor of `fds` to the file at `path`, appended to, and moves that file to
// path + ".1" whenever it passes `limit` bytes. False when the file cannot be opened; the
// descriptors are then left as they were.
bool start(const std::string& path, const std::vector<int>& fds, std::uintmax_t limit);

// Counts `bytes` written to the log's descriptors, moving the file on past the limit.
void wrote(std::size_t bytes);

// Ends logging; the descriptors keep the file they have.
void stop();

// True when `fd` is open on /dev/null.
bool isNullDevice(int fd);

} // namespace corvane::serviceLog
