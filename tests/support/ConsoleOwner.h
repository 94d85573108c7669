#pragma once
// The console held by this test process as another program would hold it: locked, in
// exclusive use, or merely open.
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace corvane::testing {

enum class Holder { lock, exclusive, open };

// The console, opened by this test process as another program would.
class ConsoleOwner {
public:
    ConsoleOwner(const std::string& path, Holder holder) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0 && holder == Holder::lock && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0 && holder == Holder::exclusive) {
            if (ioctl(fd_, TIOCEXCL) == 0) {
                exclusive_ = true;
            } else {
                close(fd_);
                fd_ = -1;
            }
        }
    }
    ~ConsoleOwner() { letGo(); }
    ConsoleOwner(const ConsoleOwner&) = delete;
    ConsoleOwner& operator=(const ConsoleOwner&) = delete;
    bool owns() const { return fd_ >= 0; }
    void letGo() {
        // The exclusive mode belongs to the terminal, not to this descriptor.
        if (exclusive_) ioctl(fd_, TIOCNXCL);
        exclusive_ = false;
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool exclusive_ = false;
};

} // namespace corvane::testing
