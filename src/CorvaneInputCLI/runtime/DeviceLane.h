#pragma once
// One pointing device's way to the driver within a run: its virtual device (none in a dry run
// or where the driver has none), whether it may forward, the bridge time of its last report and
// what the bridge said of its Bluetooth link.
#include "CorvaneInput/driver/PointerEndpoint.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace corvane {

struct DeviceLane {
    std::unique_ptr<PointerEndpoint> endpoint;
    // Forwarding only starts once the device reports nothing held, so that a frame cut short
    // by a reset can never leave a finger down.
    bool armed = false;
    std::optional<std::uint64_t> lastTime;
    std::optional<bool> linked;

    // Nothing held on the virtual device, and a wait for a report that holds nothing.
    void letGo();
};

// Where a run gets its virtual devices; tests substitute recording endpoints.
struct EndpointFactory {
    std::function<std::unique_ptr<PointerEndpoint>()> trackpad;
    std::function<std::unique_ptr<PointerEndpoint>()> mouse;
    // The driver's own devices.
    static EndpointFactory native();
};

// The two virtual devices of a run.
struct DeviceEndpoints {
    std::unique_ptr<PointerEndpoint> trackpad;
    std::unique_ptr<PointerEndpoint> mouse;

    // None in a dry run. The trackpad's failure is the run's (NativeDeviceError); without a
    // virtual mouse the run goes on and checks mouse reports without forwarding them.
    static DeviceEndpoints open(const EndpointFactory& factory, bool dryRun);
};

} // namespace corvane
