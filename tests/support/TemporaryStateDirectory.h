#pragma once
// A fresh state directory for one test: created with mkdtemp, named by CORVANE_STATE_DIR for
// the test's lifetime, removed with everything in it afterwards.
#include "support/TemporaryDirectory.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace corvane::testing {

class TemporaryStateDirectory {
public:
    TemporaryStateDirectory() : directory_("corvane-state"), path_(directory_.path()) {
        if (const char* previous = std::getenv("CORVANE_STATE_DIR")) previous_ = previous;
        setenv("CORVANE_STATE_DIR", path_.c_str(), 1);
    }
    ~TemporaryStateDirectory() {
        if (previous_) {
            setenv("CORVANE_STATE_DIR", previous_->c_str(), 1);
        } else {
            unsetenv("CORVANE_STATE_DIR");
        }
    }
    TemporaryStateDirectory(const TemporaryStateDirectory&) = delete;
    TemporaryStateDirectory& operator=(const TemporaryStateDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Names in the directory, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    TemporaryDirectory directory_;
    std::string path_;
    std::optional<std::string> previous_;
};

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The pid of a process that has already exited and been reaped.
inline pid_t deadProcessId() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// A child process for as long as this object lives: asleep, or exited and not yet reaped (a
// zombie); as user `user` when one is given (which takes root). The pid is valid once
// constructed, and the child has taken its user and state by then.
class TestProcess {
public:
    enum class Kind { asleep, zombie };
    explicit TestProcess(Kind kind, std::optional<uid_t> user = std::nullopt) {
        int ready[2];
        if (pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            close(ready[0]);
            if (user && (setgid(*user) != 0 || setuid(*user) != 0)) _exit(2);
            if (kind == Kind::zombie) _exit(0);
            (void)!write(ready[1], "x", 1);
            for (;;) pause();
        }
        close(ready[1]);
        if (kind == Kind::zombie) {
            siginfo_t info{};
            waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);  // exited, still unreaped
        } else {
            char byte = 0;
            if (read(ready[0], &byte, 1) != 1) {
                close(ready[0]);
                throw std::runtime_error("the child did not start");
            }
        }
        close(ready[0]);
    }
    ~TestProcess() {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// What `probe` gives when asked in a child process, that is by another process than this one.
template <typename Probe>
bool inChild(Probe probe) {
    pid_t child = fork();
    if (child == 0) _exit(probe() ? 1 : 0);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// A live process that a child started by probeAsOtherUser may not signal: this process when
// running as root (the child drops to nobody), else pid 1.
inline pid_t processOfAnotherUser() { return getuid() == 0 ? getpid() : 1; }

// Runs `probe` in a child for which kill(processOfAnotherUser(), 0) fails with EPERM and gives
// its result; none when no such child can be made.
template <typename Probe>
std::optional<bool> probeAsOtherUser(Probe probe) {
    pid_t owner = processOfAnotherUser();
    pid_t child = fork();
    if (child == 0) {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        if (kill(owner, 0) == 0 || errno != EPERM) _exit(3);
        _exit(probe() ? 1 : 0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
    return WEXITSTATUS(status) == 1;
}

} // namespace corvane::testing
