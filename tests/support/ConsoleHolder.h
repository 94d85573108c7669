#pragma once
// Consoles a user gets wrong: one another program has open, as a terminal program left
// running would have it, and paths that open but are no console at all.
#include "support/TemporaryDirectory.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace corvane::testing {

// /dev/null and a plain file made in `directory`.
inline std::vector<std::string> pathsThatAreNoConsole(const TemporaryDirectory& directory) {
    const std::string file = directory.path() + "/plain-file";
    std::ofstream(file) << "not a console\n";
    return {"/dev/null", file};
}

// `sleep` started with the console as its standard input, ended when this goes.
class ConsoleHolder {
public:
    explicit ConsoleHolder(const std::string& path) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
        char program[] = "sleep", seconds[] = "60";
        char* argv[] = {program, seconds, nullptr};
        const int started = posix_spawnp(&pid_, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (started != 0) throw std::runtime_error("cannot start sleep");
    }
    ~ConsoleHolder() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    ConsoleHolder(const ConsoleHolder&) = delete;
    ConsoleHolder& operator=(const ConsoleHolder&) = delete;

    pid_t pid() const { return pid_; }
    // What the helper says about it on a line of its own.
    std::string ownerLine() const { return "The console is open in sleep (pid " + std::to_string(pid_) + ")."; }

private:
    pid_t pid_ = -1;
};

} // namespace corvane::testing
