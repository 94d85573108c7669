#pragma once
// The smallest pseudo-terminal the benchmarks need: the bench keeps the master side, the
// helper opens the slave path as its console. The slave is never held open here, so the
// helper's ownership probe sees nobody else on it.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace corvane::bench {

class Pty {
public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("cannot open a pseudo-terminal");
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
        path_ = name;
        // Raw from the start, so nothing written before the helper configures the line is echoed.
        termios settings{};
        if (tcgetattr(master_, &settings) == 0) {
            cfmakeraw(&settings);
            tcsetattr(master_, TCSANOW, &settings);
        }
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        if (master_ >= 0) close(master_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    const std::string& path() const { return path_; }

    // Reads and forgets whatever the helper wrote (its commands).
    void drain() const {
        char sink[4096];
        while (read(master_, sink, sizeof sink) > 0) {
        }
    }

private:
    int master_ = -1;
    std::string path_;
};

} // namespace corvane::bench
