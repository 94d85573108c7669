#pragma once
// One open connection to the driver's control user client: commands on a device's selector,
// and the driver's status block.
#include "CorvaneInput/driver/IOKit.h"
#include "CorvaneInput/driver/NativeDeviceError.h"

#include <cstdint>
#include <memory>
#include <span>

namespace corvane {

struct DriverStatus;

// One open connection to the driver's control user client "CorvaneInputControl".
class DriverConnection {
public:
    // The target of a command; the raw value is the user-client selector.
    enum class Device : std::uint32_t { trackpad = 0, mouse = 1 };
    static const char* deviceName(Device device);

    DriverConnection();  // throws NativeDeviceError
    DriverConnection(const DriverConnection&) = delete;
    DriverConnection& operator=(const DriverConnection&) = delete;

    // Sends one command (neutral or frame) on the device's selector. Throws NativeDeviceError::io.
    void send(std::span<const std::uint8_t> bytes, Device device);
    // Reads the driver's status block on selector 2 (defined with DriverStatus).
    DriverStatus status();

private:
    std::unique_ptr<iokit::UserClient> client_;
};

} // namespace corvane
