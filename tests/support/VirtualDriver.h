#pragma once
// The project's virtual driver as a child process on a socket of its own, named by
// CORVANE_IOKIT_SOCKET for the test's lifetime (so in-process code and children find it).
#include "support/ChildProcess.h"

#include <memory>
#include <string>
#include <vector>

namespace corvane::testing {

class VirtualDriver {
public:
    // Starts the driver with `arguments` after --socket and waits until it listens.
    explicit VirtualDriver(const std::vector<std::string>& arguments = {});
    ~VirtualDriver();
    VirtualDriver(const VirtualDriver&) = delete;
    VirtualDriver& operator=(const VirtualDriver&) = delete;

    const std::string& socket() const { return socket_; }
    // Kills the driver outright (SIGKILL) and starts it again on the same socket with
    // `arguments`, as after a crash: every connection and everything it published is gone.
    void crashAndRestart(const std::vector<std::string>& arguments = {});
    // Sends one request line and returns the one-line JSON answer.
    std::string request(const std::string& json);
    ChildProcess& process() { return *process_; }

    static std::string program();

private:
    void start(const std::vector<std::string>& arguments);

    std::string directory_;
    std::string socket_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace corvane::testing
