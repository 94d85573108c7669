#include "CorvaneInput/driver/DriverConnection.h"

#include <cstdio>
#include <string>
#include <vector>

namespace corvane {

namespace {

constexpr const char* controlServiceName = "CorvaneInputControl";

} // namespace

const char* DriverConnection::deviceName(Device device) { return device == Device::mouse ? "mouse" : "trackpad"; }

DriverConnection::DriverConnection() {
    std::vector<iokit::ServiceId> services;
    // A failing match finds nothing, as the single-service lookup does.
    if (iokit::registry().matchName(controlServiceName, services) != iokit::kIOReturnSuccess || services.empty())
        throw NativeDeviceError::notFound(controlServiceName);
    const iokit::IOReturn result = iokit::registry().open(services.front(), 0, client_);
    if (result == iokit::kIOReturnNotPermitted || result == iokit::kIOReturnNotPrivileged)
        throw NativeDeviceError::notEntitled();
    const std::string operation = std::string("IOServiceOpen(") + controlServiceName + ")";
    if (result != iokit::kIOReturnSuccess) throw NativeDeviceError::io(operation, result);
    if (!client_) throw NativeDeviceError::io(operation, iokit::kIOReturnError);
}

void DriverConnection::send(std::span<const std::uint8_t> bytes, Device device) {
    std::vector<std::uint8_t> output;
    const iokit::IOReturn result = client_->call(static_cast<std::uint32_t>(device), bytes, 0, output);
    if (result == iokit::kIOReturnSuccess) return;
    char first[8];
    std::snprintf(first, sizeof first, "%x", bytes.empty() ? 0u : static_cast<unsigned>(bytes.front()));
    throw NativeDeviceError::io(std::string("Driver command 0x") + first + " for the " + deviceName(device), result);
}

} // namespace corvane
