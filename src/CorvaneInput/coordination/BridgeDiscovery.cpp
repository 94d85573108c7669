#include "CorvaneInput/coordination/BridgeDiscovery.h"

#include "CorvaneInput/driver/IOKit.h"

#include <algorithm>
#include <exception>
#include <variant>

namespace corvane::BridgeConsole {

namespace {
bool hasNumber(iokit::Registry& registry, iokit::ServiceId service, const char* key, std::int64_t expected) {
    auto value = registry.searchProperty(service, key);
    const auto* number = std::get_if<std::int64_t>(&value);
    return number && *number == expected;
}
} // namespace

std::vector<Console> consoles() {
    std::vector<Console> found;
    try {
        auto& registry = iokit::registry();
        std::vector<iokit::ServiceId> services;
        if (registry.matchClass("IOSerialBSDClient", services) != iokit::kIOReturnSuccess) return {};
        for (auto service : services) {
            // The USB ids live on the device above the serial port, hence the search upwards.
            if (!hasNumber(registry, service, "idVendor", vendorId)) continue;
            if (!hasNumber(registry, service, "idProduct", productId)) continue;
            auto callout = registry.property(service, "IOCalloutDevice");
            const auto* path = std::get_if<std::string>(&callout);
            if (!path) continue;
            found.push_back({*path, service});
        }
    } catch (const std::exception&) {
        return {};
    }
    std::stable_sort(found.begin(), found.end(), [](const Console& a, const Console& b) { return a.path < b.path; });
    return found;
}

} // namespace corvane::BridgeConsole
