#pragma once
// The input driver as the helper sees it: the control user client's three selectors, the
// two virtual devices with their counters and watchdog, and what the pointer did with the
// frames that reached it. It publishes its services in a Registry and keeps them current.
#include "Faults.h"
#include "Registry.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::vdriver {

using Clock = std::chrono::steady_clock;

class VirtualDriver {
public:
    struct Config {
        std::uint64_t build = 1;
        Clock::duration multitouchDelay = std::chrono::milliseconds(200);
    };
    using Log = std::function<void(const std::string&)>;

    VirtualDriver(Registry& registry, Config config, Faults faults, Log log, Clock::time_point now);

    // The control service, 0 while the driver is not published.
    ServiceId controlService() const { return control_; }
    // Changes whenever the driver restarts; user clients opened before are gone.
    std::uint64_t generation() const { return generation_; }
    const Faults& faults() const { return faults_; }

    // One structure call on the control user client.
    IOReturn call(std::uint32_t selector, std::span<const std::uint8_t> input, std::size_t outputSize,
                  std::vector<std::uint8_t>& output, Clock::time_point now);

    // Applies a fault object; a change of what is published restarts the driver.
    std::optional<std::string> applyFaults(const nlohmann::json& patch, Clock::time_point now);
    // Counters, device state and pointer back to the start, faults to `faults`.
    void reset(const Faults& faults, Clock::time_point now);
    // As if the driver were unloaded and loaded again: new services, new counters.
    void restart(Clock::time_point now);

    // Runs what is due: multitouch attachments and watchdog releases.
    void tick(Clock::time_point now);
    // When tick has something to do next; none when nothing is pending.
    std::optional<Clock::time_point> nextDeadline() const;

    // The 112-byte status block (or the faulty layout).
    std::vector<std::uint8_t> statusBlock() const;
    // Devices, counters and pointer, for "sim.state".
    nlohmann::json state() const;

private:
    struct Contact {
        unsigned id;
        std::int64_t x, y;
    };
    struct Device {
        enum Kind { trackpad, mouse } kind;
        explicit Device(Kind which) : kind(which) {}
        ServiceId service = 0;
        ServiceId multitouch = 0;
        std::optional<Clock::time_point> attachAt;
        std::uint64_t accepted = 0, refused = 0, undelivered = 0, watchdogReleases = 0, lastReleaseMS = 0;
        std::uint64_t frames = 0;  // frames that reached the pointer
        bool held = false;
        bool armed = false;  // the watchdog has a release to do
        unsigned releases = 0;  // watchdog releases since the last accepted command
        Clock::time_point lastCommand{};
        std::optional<Contact> contact;  // the trackpad contact the pointer follows
    };

    IOReturn command(Device& device, std::span<const std::uint8_t> input, Clock::time_point now);
    void deliver(Device& device, std::span<const std::uint8_t> payload);
    std::optional<Clock::time_point> releaseDue(const Device& device) const;
    void publish(Clock::time_point now);
    void unpublish();
    void clearState();
    const DeviceFaults& faultsOf(const Device& device) const;
    bool present(const Device& device) const;
    void say(const std::string& text) const;

    Registry& registry_;
    Config config_;
    Faults faults_;
    Log log_;
    ServiceId control_ = 0;
    std::uint64_t generation_ = 0;
    std::array<Device, 2> devices_{Device(Device::trackpad), Device(Device::mouse)};
    std::int64_t pointerX_ = 0, pointerY_ = 0;
};

} // namespace corvane::vdriver
