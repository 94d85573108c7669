#include "CorvaneInput/coordination/BridgeDiscovery.h"

#include "CorvaneInput/driver/IOKit.h"
#include "CorvaneInput/platform/Platform.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <variant>

namespace corvane::BridgeConsole {

namespace {
bool hasNumber(iokit::Registry& registry, iokit::ServiceId service, const char* key, std::int64_t expected) {
    auto value = registry.searchProperty(service, key);
    const auto* number = std::get_if<std::int64_t>(&value);
    return number && *number == expected;
}
void sortByPath(std::vector<Console>& found) {
    std::stable_sort(found.begin(), found.end(), [](const Console& a, const Console& b) { return a.path < b.path; });
}

std::optional<std::string> firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    return line;
}

// sysfs writes USB ids as four hex digits.
bool hasId(const std::filesystem::path& device, const char* file, std::int64_t expected) {
    const auto text = firstLine(device / file);
    if (!text) return false;
    try {
        return std::stoll(*text, nullptr, 16) == expected;
    } catch (const std::exception&) {
        return false;
    }
}

// FNV-1a: the same text gives the same id in every run.
std::uint64_t stableId(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ULL;
    return hash;
}

} // namespace

std::vector<Console> consolesInSysfs(const std::string& sysfs) {
    namespace fs = std::filesystem;
    std::vector<Console> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::path(sysfs) / "class/tty", error)) {
        const std::string name = entry.path().filename();
        if (name.rfind("ttyACM", 0) != 0) continue;
        // The tty's device is the USB interface; the USB device with its ids is the one above.
        const fs::path interface = fs::canonical(entry.path() / "device", error);
        if (error) {
            error.clear();
            continue;
        }
        const fs::path device = interface.parent_path();
        if (!hasId(device, "idVendor", vendorId) || !hasId(device, "idProduct", productId)) continue;
        const auto serial = firstLine(device / "serial");
        found.push_back({"/dev/" + name, stableId(serial ? "serial " + *serial : "port " + device.filename().string())});
    }
    sortByPath(found);
    return found;
}

std::vector<Console> consoles() {
    if (platform::bridgesInSysfs()) return consolesInSysfs("/sys");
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
    sortByPath(found);
    return found;
}

} // namespace corvane::BridgeConsole
