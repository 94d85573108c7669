#include "CorvaneInput/coordination/StateDirectory.h"

#include "CorvaneInput/base/DirectoryTrust.h"
#include "CorvaneInput/platform/Platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::StateDirectory {

namespace {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The directory that holds `path` ("." for a bare name, "/" for one at the root).
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether only this user (or the system) can change the entries of `directory`: nobody else
// can have put a name there, nor swap one for another. Where anyone else can, a link at a name
// there is anyone's and is not followed.
bool ownedAlone(const std::string& directory) {
    struct stat st{};
    return ::stat(directory.c_str(), &st) == 0 && directoryTrust::ownedAlone(st);
}

// Opens the directory `path` to work in, not through a link where the name's own directory is
// not ours alone; -1 when it cannot be opened so.
int openDirectory(const std::string& path) {
    const int noLink = ownedAlone(parentOf(path)) ? 0 : O_NOFOLLOW;
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noLink);
}

// A regular file's content, up to `limit` bytes; none when it is longer, cannot be read, or
// (with `ownOnly`) belongs to another user. `modified` gets its modification time in seconds.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t limit, bool ownOnly,
                                           std::int64_t* modified = nullptr) {
    // Non-blocking open so that a FIFO planted at the path cannot stall the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (ownOnly && st.st_uid != geteuid())) {
        ::close(fd);
        return std::nullopt;
    }
    if (modified) *modified = static_cast<std::int64_t>(st.st_mtime);
    std::string content;
    char buffer[4096];
    for (;;) {
        // One byte past the limit is enough to tell that the file is too long.
        std::size_t want = sizeof buffer;
        if (limit - content.size() < want) want = limit - content.size() + 1;
        ssize_t n = ::read(fd, buffer, want);
        if (n > 0) {
            if (static_cast<std::size_t>(n) > limit - content.size()) {
                ::close(fd);
                return std::nullopt;
            }
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return content;
}

} // namespace

std::string path() {
    // An empty value names no directory at all, so it counts as unset.
    const char* configured = std::getenv("CORVANE_STATE_DIR");
    if (configured && *configured) return configured;
    if (auto support = platform::applicationSupportDirectory()) return join(*support, "Corvane");
    // No home to speak of: stay relative to the working directory rather than pick a shared place.
    return "Corvane";
}

std::string statusFile() { return join(path(), statusName); }
std::string holdFile() { return join(path(), holdName); }
std::string relaySocket() { return join(path(), relayName); }
std::string logFile() { return join(path(), logName); }

std::string join(const std::string& directory, std::string_view name) {
    if (directory.empty()) return std::string(name);
    std::string joined = directory;
    if (joined.back() != '/') joined += '/';
    joined += name;
    return joined;
}

void createParent(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    const std::filesystem::path directory = path.substr(0, slash);
    std::error_code ignored;
    std::filesystem::create_directories(directory.parent_path(), ignored);
    // Private from its first moment, like the state directory the service makes.
    ::mkdir(directory.c_str(), 0700);
}

bool replaceAtomically(const std::string& path, std::string_view bytes) {
    createParent(path);
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    // Written in the directory as opened and found ours, whatever its name leads to meanwhile.
    const int folder = openDirectory(parentOf(path));
    if (folder < 0) return false;
    struct stat st{};
    if (::fstat(folder, &st) != 0 || st.st_uid != geteuid()) {
        ::close(folder);
        return false;
    }
    // A fresh, hidden name next to the target, so that the rename stays within one file system.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char suffix[40];
        std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%08x", static_cast<long>(getpid()), platform::random32());
        temporary = "." + name + suffix;
        fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    bool written = fd >= 0 && writeAll(fd, bytes);
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (written && ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0) {
        ::close(folder);
        return true;
    }
    if (fd >= 0) ::unlinkat(folder, temporary.c_str(), 0);
    ::close(folder);
    return false;
}

std::optional<std::string> readFile(const std::string& path) {
    return readRegularFile(path, std::numeric_limits<std::size_t>::max(), false);
}

std::optional<std::string> readOwnFile(const std::string& path, std::size_t limit, std::int64_t* modified) {
    return readRegularFile(path, limit, true, modified);
}

std::optional<std::string> openChecked(const std::string& directory, int& fd) {
    fd = openDirectory(directory);
    if (fd < 0) {
        struct stat link{};
        if (::lstat(directory.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return "The state directory " + directory +
                   " is a link in a directory other users can change; use a directory of your own.";
        return std::nullopt;
    }
    struct stat st{};
    std::optional<std::string> refusal;
    if (::fstat(fd, &st) != 0) {
        refusal = "The state directory " + directory + " cannot be looked at; use a directory of your own.";
    } else if (st.st_uid != geteuid()) {
        refusal = "The state directory " + directory + " belongs to another user (uid " + std::to_string(st.st_uid) +
                  "); use a directory of your own.";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        refusal = "The state directory " + directory + " can be written by other users (mode " + mode +
                  "); let only its owner write it (chmod go-w).";
    }
    if (refusal) {
        ::close(fd);
        fd = -1;
    }
    return refusal;
}

bool lookUp(const std::string& directory, struct stat& found) {
    return (ownedAlone(parentOf(directory)) ? ::stat(directory.c_str(), &found) : ::lstat(directory.c_str(), &found)) == 0;
}

std::optional<std::string> directoryRefusal(const std::string& directory) {
    struct stat st{};
    if (::lstat(directory.c_str(), &st) != 0 && errno == ENOENT) {
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(directory).parent_path(), ignored);
        // mkdir takes no link in the name's place: a link planted there meanwhile stays one.
        ::mkdir(directory.c_str(), 0700);
    }
    int fd = -1;
    auto refusal = openChecked(directory, fd);
    if (fd >= 0) ::close(fd);
    return refusal;
}

} // namespace corvane::StateDirectory
