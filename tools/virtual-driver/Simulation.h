#pragma once
// The simulated IOKit's requests, answered for one server: the registry ops, the user
// client of the virtual driver on each connection, and the "sim." control ops.
#include "Driver.h"
#include "Registry.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::vdriver {

// A bridge's serial port: the console path and the USB ids of the device above it.
struct SerialPort {
    std::string path;
    std::int64_t vendor = 1452;
    std::int64_t product = 801;
};

class Simulation {
public:
    // One socket connection; it holds at most one open user client.
    struct Session {
        bool open = false;
        std::uint64_t generation = 0;  // the driver's generation when it was opened
    };

    Simulation(VirtualDriver::Config config, Faults faults, const std::vector<SerialPort>& serials,
               VirtualDriver::Log log, Clock::time_point now);

    void attach(Session& session) { sessions_.insert(&session); }
    void detach(Session& session) { sessions_.erase(&session); }

    // The answer line (without its LF) to one request line.
    std::string answer(Session& session, std::string_view line, Clock::time_point now);

    void tick(Clock::time_point now) { driver_.tick(now); }
    std::optional<Clock::time_point> nextDeadline() const { return driver_.nextDeadline(); }

private:
    struct PublishedSerial {
        ServiceId client;  // the IOSerialBSDClient entry, the id the control ops use
        ServiceId device;  // its USB device parent
        SerialPort port;
    };

    nlohmann::json handle(Session& session, const nlohmann::json& request, Clock::time_point now);
    nlohmann::json match(const nlohmann::json& request) const;
    nlohmann::json descendants(const nlohmann::json& request) const;
    nlohmann::json open(Session& session, const nlohmann::json& request);
    nlohmann::json call(Session& session, const nlohmann::json& request, Clock::time_point now);
    nlohmann::json state() const;
    nlohmann::json addSerial(const nlohmann::json& request);
    nlohmann::json removeSerial(const nlohmann::json& request);
    ServiceId publishSerial(const SerialPort& port);
    bool isOpen(const Session& session) const;

    Registry registry_;
    VirtualDriver driver_;
    Faults startFaults_;
    std::vector<PublishedSerial> serials_;
    std::set<Session*> sessions_;
};

} // namespace corvane::vdriver
