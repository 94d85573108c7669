#include "CorvaneInput/coordination/ServiceLock.h"

#include "CorvaneInput/coordination/HelperStatus.h"
#include "CorvaneInput/coordination/StateDirectory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

namespace {
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
} // namespace

ServiceLock::~ServiceLock() {
    // Closing the descriptor ends the lock.
    if (fd_ >= 0) ::close(fd_);
}

ServiceLock::Attempt ServiceLock::lockDirectory(int& fd) {
    // Owner and mode are judged on the descriptor that is locked: a directory swapped in after
    // a look by name is never the one locked. Close-on-exec: a child such as lsof must not
    // inherit the lock and outlive us with it.
    refusal_ = StateDirectory::openChecked(StateDirectory::path(), fd);
    if (refusal_) return Attempt::refused;
    if (fd < 0) return Attempt::unusable;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Attempt::locked;
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    fd = -1;
    return busy ? Attempt::busy : Attempt::unusable;
}

bool ServiceLock::take(std::optional<std::int32_t>& holder) {
    holder.reset();
    if (taken_) return true;
    int fd = -1;
    switch (lockDirectory(fd)) {
    case Attempt::locked: fd_ = fd; break;
    case Attempt::busy:
        // The serving helper's status names it, once it has published one.
        if (auto status = HelperStatus::read(StateDirectory::statusFile())) holder = status->pid;
        return false;
    case Attempt::refused: return false;
    case Attempt::unusable:
        // A directory that cannot be opened holds nothing two services could spoil for each
        // other; a file system without locks leaves us as before locks existed.
        break;
    }
    taken_ = true;
    return true;
}

ServiceLock::Standing ServiceLock::check() {
    if (!taken_ || fd_ < 0) return Standing::kept;
    const std::string directory = StateDirectory::path();
    struct stat locked{}, current{};
    if (::fstat(fd_, &locked) == 0 && StateDirectory::lookUp(directory, current) && sameFile(locked, current))
        return Standing::kept;
    // Removed or replaced under us: make it again, private, and lock the new one, unless
    // another service got there first or it is no longer fit to use.
    if (StateDirectory::directoryRefusal(directory)) return release();
    int fd = -1;
    switch (lockDirectory(fd)) {
    case Attempt::locked:
        // A status written meanwhile may have made it with the default mode.
        (void)::fchmod(fd, 0700);
        ::close(fd_);
        fd_ = fd;
        return Standing::renewed;
    case Attempt::busy:
    case Attempt::refused: return release();
    case Attempt::unusable: return Standing::kept;  // nothing there yet to lock; look again later
    }
    return Standing::kept;
}

ServiceLock::Standing ServiceLock::release() {
    ::close(fd_);
    fd_ = -1;
    taken_ = false;
    return Standing::lost;
}

} // namespace corvane
