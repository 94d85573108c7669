#pragma once
// The ways a test can make the virtual driver misbehave. Set from the command line or with
// the "sim.fault" op; both speak the same JSON object (see README.md).
#include "Wire.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace corvane::vdriver {

enum class WatchdogMode { normal, off, twice };

// Calls on one selector that fail with `result` once `after` calls have passed, `times` of
// them (all when unset).
struct CallFault {
    IOReturn result = 0;
    std::uint64_t after = 0;
    std::optional<std::uint64_t> times;
    // What this fault has seen since it was set.
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
};

struct DeviceFaults {
    bool published = true;
    bool multitouch = true;  // macOS's multitouch driver attaches below it
    std::int64_t vendor = 1452;
    std::int64_t product = 0;
    std::string serial;
    bool operator==(const DeviceFaults&) const = default;
};

struct Faults {
    IOReturn open = 0;         // every open of the control fails with this
    IOReturn match = 0;        // every match fails with this
    IOReturn descendants = 0;  // every descendants request fails with this
    std::map<std::uint32_t, CallFault> calls;
    bool driver = true;        // the driver's services are published at all
    DeviceFaults trackpad{true, true, 1452, 804, "Corvane-DriverKit-Trackpad"};
    DeviceFaults mouse{true, true, 1452, 803, "Corvane-DriverKit-Mouse"};
    std::uint64_t statusVersion = 1;
    std::uint64_t statusSize = 112;
    WatchdogMode watchdog = WatchdogMode::normal;
    std::uint64_t watchdogMS = 600;  // silence before the watchdog releases
    bool undelivered = false;        // macOS takes no frame

    // Whether the registry looks the same under both.
    bool samePublication(const Faults& other) const;

    // Applies a "sim.fault" object; the error text when it has anything it does not
    // understand, and then nothing is changed.
    std::optional<std::string> apply(const nlohmann::json& patch);
    nlohmann::json toJson() const;
};

} // namespace corvane::vdriver
