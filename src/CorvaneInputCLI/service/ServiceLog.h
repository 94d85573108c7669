#pragma once
// Where the service's output goes when the service manager would drop it. launchd gives an
// agent /dev/null for standard output and error unless its definition names a file, and a file
// named there grows without end. Instead the service writes to "input-helper.log" in the state
// directory, moved to "input-helper.log.1" whenever it passes a limit, so the two files hold at
// most about twice the limit and the newest lines are always kept.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::serviceLog {

inline constexpr std::uintmax_t defaultLimit = 1024 * 1024;

// The log's path in the state directory.
std::string path();

// When the system drops a service's output (platform::serviceOutputIsDropped) and standard
// output and error both go to /dev/null, sends both to the log. A log that cannot be kept
// because of a link at its path is said once, in the system's log too. Safe to call again.
void keepDroppedOutput();

// Sends each descriptor of `fds` to the file at `path`, appended to, and moves that file to
// path + ".1" whenever it passes `limit` bytes; when `path` no longer names that file (moved
// away or removed), the next write opens it again. False when the file cannot be opened; the
// descriptors are then left as they were.
bool start(const std::string& path, const std::vector<int>& fds, std::uintmax_t limit);

// Why a log at `path` cannot be kept, where the user can act on it: a link there is never
// followed. None otherwise.
std::optional<std::string> whyNotLogged(const std::string& path);

// Counts `bytes` written to the log's descriptors, moving the file on past the limit.
void wrote(std::size_t bytes);

// Ends logging; the descriptors keep the file they have.
void stop();

// True when `fd` is open on /dev/null.
bool isNullDevice(int fd);

// Whether what is written to `fd` goes to the log now.
bool covers(int fd);

// What the log keeps of one line written to it: the line under its local date and time, or
// nothing while it repeats a retry (see Repeats). The log is opened again first if its path no
// longer names it.
std::vector<std::string> entries(std::string_view line);

// "2026-12-17 09:04:05 " + line, in local time: the log is read long after, and unlike a
// terminal or the journal it has no times of its own.
std::string stamped(std::string_view line, std::time_t when);

// A retry said word for word every second would push everything else out of the log within
// hours, and a bridge repeating a line ("EVT ...") within seconds. Its first line is kept; while it repeats, one line a minute counts the repeats, and
// the next other line first counts those not yet told.
class Repeats {
public:
    static constexpr std::uint64_t countInterval = 60'000'000;  // µs

    // The lines to write, unstamped, for `line` written at `nowMicros` (monotonic).
    std::vector<std::string> take(std::string_view line, std::uint64_t nowMicros);

private:
    std::string retry_;  // the folding line (a retry, the bridge's) last written; empty after any other
    std::uint64_t untold_ = 0;
    std::uint64_t toldAt_ = 0;
};

} // namespace corvane::serviceLog
