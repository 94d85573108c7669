#include "CorvaneInput/driver/NativeTrackpadDevice.h"
#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInput/stream/PointerFrame.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace corvane {

namespace {

constexpr const char* controlServiceName = "CorvaneInputControl";
constexpr const char* multitouchClass = "AppleMultitouchDevice";
constexpr double napSeconds = 0.05;

std::string ioText(const std::string& operation, iokit::IOReturn code) {
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "0x%08x (%d)", static_cast<unsigned>(static_cast<std::uint32_t>(code)),
                  static_cast<int>(code));
    return operation + " failed: IOReturn " + numbers + ": " + iokit::returnText(code).value_or("unknown error");
}

void nap(double seconds) {
    timespec pause{};
    pause.tv_sec = static_cast<time_t>(seconds);
    pause.tv_nsec = static_cast<long>((seconds - static_cast<double>(pause.tv_sec)) * 1e9);
    // An interrupted nap only makes the wait turn sooner; the caller checks the clock.
    nanosleep(&pause, nullptr);
}

bool holdsInteger(const iokit::Property& value, std::int64_t expected) {
    const auto* number = std::get_if<std::int64_t>(&value);
    return number && *number == expected;
}

std::vector<std::uint8_t> frame(std::span<const std::uint8_t> command, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> bytes(command.size() + payload.size());
    std::copy(payload.begin(), payload.end(), std::copy(command.begin(), command.end(), bytes.begin()));
    return bytes;
}

// The last neutral command of an endpoint that goes away; nothing is left to report a failure to.
void resetQuietly(PointerEndpoint& endpoint) noexcept {
    try {
        endpoint.reset();
    } catch (...) {
    }
}

} // namespace

// NativeDeviceError

NativeDeviceError::NativeDeviceError(Case which, std::string text, std::string service, std::string operation,
                                     iokit::IOReturn code)
    : Error(std::move(text)), which_(which), service_(std::move(service)), operation_(std::move(operation)),
      code_(code) {}

NativeDeviceError NativeDeviceError::notFound(const std::string& service) {
    return {Case::notFound,
            "The Corvane driver is not installed, not active, or older than this helper (no " + service + ")",
            service, {}, 0};
}

NativeDeviceError NativeDeviceError::unexpectedIdentity(const std::string& service) {
    return {Case::unexpectedIdentity, service + " does not have the wired device's vendor and product IDs", service,
            {}, 0};
}

NativeDeviceError NativeDeviceError::nativeNotReady(const std::string& service) {
    return {Case::nativeNotReady,
            "macOS did not attach its multitouch driver (AppleMultitouchDevice) to " + service + " within 3 seconds",
            service, {}, 0};
}

NativeDeviceError NativeDeviceError::io(const std::string& operation, iokit::IOReturn code) {
    return {Case::io, ioText(operation, code), {}, operation, code};
}

NativeDeviceError NativeDeviceError::notEntitled() {
    return {Case::notEntitled,
            "macOS refused the helper's connection to the driver: this copy of Corvane is not signed to use it", {},
            {}, 0};
}

// DriverConnection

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

// DriverDevice

DriverDevice::DriverDevice(const Identity& identity) {
    auto& registry = iokit::registry();
    std::vector<iokit::ServiceId> matches;
    if (iokit::IOReturn result = registry.matchName(identity.serviceName, matches))
        throw NativeDeviceError::io("IOServiceGetMatchingServices", result);
    auto chosen = std::find_if(matches.begin(), matches.end(), [&](iokit::ServiceId candidate) {
        const auto serial = registry.property(candidate, "SerialNumber");
        const auto* text = std::get_if<std::string>(&serial);
        return text && *text == identity.serialNumber;
    });
    if (chosen == matches.end()) throw NativeDeviceError::notFound(identity.serviceName);
    if (!holdsInteger(registry.property(*chosen, "VendorID"), identity.vendorId) ||
        !holdsInteger(registry.property(*chosen, "ProductID"), identity.productId))
        throw NativeDeviceError::unexpectedIdentity(identity.serviceName);
    service_ = *chosen;
}

bool DriverDevice::hasNativeDevice(double withinSeconds) {
    const double deadline = platform::uptimeSeconds() + withinSeconds;
    std::vector<iokit::Descendant> entries;
    for (;;) {
        if (iokit::IOReturn result = iokit::registry().descendants(service_, multitouchClass, entries))
            throw NativeDeviceError::io("IORegistryEntryCreateIterator", result);
        for (const auto& entry : entries) {
            if (platform::uptimeSeconds() >= deadline) break;
            if (entry.conforms) return true;
        }
        const double remaining = deadline - platform::uptimeSeconds();
        if (remaining <= 0) return false;
        nap(std::min(remaining, napSeconds));
        if (platform::uptimeSeconds() >= deadline) return false;
    }
}

// NativeTrackpadDevice

NativeTrackpadDevice::NativeTrackpadDevice() : device_({serviceName, serialNumber, vendorId, productId}) {
    connection_.send(neutralCommand, DriverConnection::Device::trackpad);
    if (!device_.hasNativeDevice(3.0)) throw NativeDeviceError::nativeNotReady(serviceName);
}

NativeTrackpadDevice::~NativeTrackpadDevice() { resetQuietly(*this); }

std::vector<std::uint8_t> NativeTrackpadDevice::encode(std::span<const std::uint8_t> payload) {
    PointerFrame::trackpad(payload);
    return frame(frameCommand, payload);
}

void NativeTrackpadDevice::send(std::span<const std::uint8_t> payload) {
    connection_.send(encode(payload), DriverConnection::Device::trackpad);
    // Keep the time field for the next neutral frame, without the button and the low bits.
    neutralHeader_ = {static_cast<std::uint8_t>(payload[0] & 0xF8), payload[1], payload[2]};
}

void NativeTrackpadDevice::reset() {
    const auto header = neutralHeader_;
    send(header);
}

// NativeMouseDevice

NativeMouseDevice::NativeMouseDevice() : device_({serviceName, serialNumber, vendorId, productId}) {
    connection_.send(neutralCommand, DriverConnection::Device::mouse);
    multitouch_ = device_.hasNativeDevice(1.0);
}

NativeMouseDevice::~NativeMouseDevice() { resetQuietly(*this); }

std::vector<std::uint8_t> NativeMouseDevice::encode(std::span<const std::uint8_t> payload) {
    PointerFrame::mouse(payload);
    return frame(frameCommand, payload);
}

void NativeMouseDevice::send(std::span<const std::uint8_t> payload) {
    connection_.send(encode(payload), DriverConnection::Device::mouse);
}

void NativeMouseDevice::reset() { connection_.send(neutralCommand, DriverConnection::Device::mouse); }

} // namespace corvane
