#pragma once
// The project's virtual driver as a child process on a socket of its own, named by
// CORVANE_IOKIT_SOCKET for the test's lifetime (so in-process code and children find it).
#include "support/ChildProcess.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// A fault the driver plays until it is cleared: its open refused, or a call on a device's
// selector answered with an IOReturn name (a result of 0 clears it).
struct DriverFault {
    static DriverFault refuseOpen(const std::string& result) { return {{{"open", result}}}; }
    static DriverFault openSucceeds() { return {{{"open", 0}}}; }
    // `times`: how many calls fail before the fault clears itself; none: until it is cleared.
    static DriverFault failCall(int selector, const std::string& result, std::optional<int> times = std::nullopt) {
        nlohmann::json call{{"selector", selector}, {"result", result}};
        if (times) call["times"] = *times;
        return {{{"call", call}}};
    }
    static DriverFault callSucceeds(int selector) { return {{{"call", {{"selector", selector}, {"result", 0}}}}}; }

    nlohmann::json fields;
};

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
    void crash(const std::vector<std::string>& arguments = {});
    // The driver unloads and loads again in the same process: its clients are gone, its
    // published serial entries stay.
    void restart();
    // Publishes a serial console (a bridge's by default); its registry id.
    std::uint64_t addSerial(const std::string& path, int vendor = 1452, int product = 801);
    void removeSerial(std::uint64_t id);
    void fault(const DriverFault& fault);
    // The driver's own view of its devices, clients and published serial entries (sim.state).
    nlohmann::json state();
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
