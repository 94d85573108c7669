#include "CorvaneInput/driver/DriverDevice.h"

#include "CorvaneInput/platform/Platform.h"

#include <algorithm>
#include <ctime>
#include <vector>

namespace corvane {

namespace {

constexpr const char* multitouchClass = "AppleMultitouchDevice";
constexpr double napSeconds = 0.05;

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

} // namespace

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

} // namespace corvane
