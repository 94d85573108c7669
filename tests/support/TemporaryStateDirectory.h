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
