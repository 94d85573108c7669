#include "CorvaneInputCLI/service/ServiceLog.h"

#include "CorvaneInput/coordination/StateDirectory.h"
#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInputCLI/output/StandardStreams.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::serviceLog {

namespace {

struct Log {
    std::string path;
    std::vector<int> fds;
    std::uintmax_t limit = defaultLimit;
    std::uintmax_t size = 0;
    Repeats repeats;
};
std::optional<Log> active;

// Opens `path` for appending and puts it on every descriptor; the size it has, or none.
std::optional<std::uintmax_t> attach(const std::string& path, const std::vector<int>& fds) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    for (int target : fds) (void)dup2(fd, target);
    ::close(fd);
    return static_cast<std::uintmax_t>(st.st_size);
}

// Whether `path` still names the file the descriptors write to: a log moved or removed while
// the service runs would otherwise take every line past its limit, unseen.
bool stillAtPath() {
    struct stat named{}, open{};
    return ::stat(active->path.c_str(), &named) == 0 && fstat(active->fds.front(), &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// The full log becomes the older half and a new one begins. When the new file cannot be
// opened the old one goes on, moved: nothing is lost, and the next line tries again.
void rotate() {
    (void)std::rename(active->path.c_str(), (active->path + ".1").c_str());
    if (auto size = attach(active->path, active->fds)) active->size = *size;
}

} // namespace

std::string path() { return StateDirectory::logFile(); }

bool isNullDevice(int fd) {
    struct stat opened{}, null{};
    return fstat(fd, &opened) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(opened.st_mode) &&
           opened.st_rdev == null.st_rdev;
}

void keepDroppedOutput() {
    if (active || !platform::serviceOutputIsDropped()) return;
    if (!isNullDevice(STDOUT_FILENO) || !isNullDevice(STDERR_FILENO)) return;
    if (start(path(), {STDOUT_FILENO, STDERR_FILENO}, defaultLimit)) return;
    static bool told = false;
    if (auto why = whyNotLogged(path()); why && !told) {
        told = true;
        diagnostic("CorvaneInput: " + *why, true);
        // Standard error is /dev/null here: the system's log is where the user can read it.
        platform::systemLog(*why);
    }
}

std::optional<std::string> whyNotLogged(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    return "Nothing is logged: " + path + " is a link, and the log follows none.";
}

bool start(const std::string& path, const std::vector<int>& fds, std::uintmax_t limit) {
    auto size = attach(path, fds);
    if (!size) return false;
    active = Log{path, fds, limit, *size, {}};
    if (active->size >= active->limit) rotate();
    return true;
}

void wrote(std::size_t bytes) {
    if (!active) return;
    active->size += bytes;
    if (active->size >= active->limit) rotate();
}

void stop() { active.reset(); }

bool covers(int fd) { return active && std::find(active->fds.begin(), active->fds.end(), fd) != active->fds.end(); }

std::vector<std::string> entries(std::string_view line) {
    std::vector<std::string> lines;
    if (!active) return lines;
    if (!stillAtPath()) {
        if (auto size = attach(active->path, active->fds)) active->size = *size;
    }
    const std::time_t when = std::time(nullptr);
    for (const auto& kept : active->repeats.take(line, platform::uptimeMicroseconds()))
        lines.push_back(stamped(kept, when));
    return lines;
}

std::string stamped(std::string_view line, std::time_t when) {
    std::tm local{};
    char stamp[32] = "";
    if (localtime_r(&when, &local)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
    return stamp + std::string(line);
}

std::vector<std::string> Repeats::take(std::string_view line, std::uint64_t nowMicros) {
    std::vector<std::string> lines;
    auto count = [&] { return "Repeated " + std::to_string(untold_) + " more times: " + retry_; };
    if (!retry_.empty() && line == retry_) {
        ++untold_;
        if (nowMicros - toldAt_ >= countInterval) {
            lines.push_back(count());
            untold_ = 0;
            toldAt_ = nowMicros;
        }
        return lines;
    }
    if (untold_ > 0) lines.push_back(count());
    untold_ = 0;
    // The bridge's own lines fold too: a chatty bridge would otherwise push the service's out.
    constexpr std::string_view retrySuffix = "; trying again.";
    const bool folds = line.ends_with(retrySuffix) || line.starts_with("EVT ");
    retry_ = folds ? std::string(line) : std::string();
    toldAt_ = nowMicros;
    lines.emplace_back(line);
    return lines;
}

} // namespace corvane::serviceLog
