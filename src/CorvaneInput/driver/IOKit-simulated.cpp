// The simulated IOKit: the seam on the simulated registry, a separate process that serves
// the registry and the user clients on the Unix socket named by CORVANE_IOKIT_SOCKET.
#include "CorvaneInput/driver/IOKit.h"
#include "CorvaneInput/driver/SimulatedRegistryConnection.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>

namespace corvane::iokit {

namespace {

using nlohmann::json;

class SimulatedUserClient : public UserClient {
public:
    explicit SimulatedUserClient(std::unique_ptr<SimulatedRegistryConnection> connection)
        : connection_(std::move(connection)) {}

    IOReturn call(std::uint32_t selector, std::span<const std::uint8_t> input, std::size_t outputSize,
                  std::vector<std::uint8_t>& output) override {
        return connection_->call(selector, input, outputSize, output);
    }

private:
    std::unique_ptr<SimulatedRegistryConnection> connection_;  // closing it closes the user client
};

class SimulatedRegistry : public Registry {
public:
    IOReturn matchName(const std::string& name, std::vector<ServiceId>& services) override {
        return simulatedMatch({{"op", "match"}, {"name", name}}, services);
    }

    IOReturn matchClass(const std::string& className, std::vector<ServiceId>& services) override {
        return simulatedMatch({{"op", "match"}, {"class", className}}, services);
    }

    Property property(ServiceId service, const std::string& key) override {
        return valueOf({{"op", "property"}, {"service", service}, {"key", key}});
    }

    Property searchProperty(ServiceId service, const std::string& key) override {
        return valueOf({{"op", "search"}, {"service", service}, {"key", key}});
    }

    IOReturn descendants(ServiceId service, const std::string& className, std::vector<Descendant>& entries) override {
        entries.clear();
        std::vector<SimulatedEntry> found;
        if (IOReturn failed = simulatedDescendants(service, found)) return failed;
        for (const auto& entry : found)
            entries.push_back({entry.id, std::find(entry.classes.begin(), entry.classes.end(), className) !=
                                             entry.classes.end()});
        return kIOReturnSuccess;
    }

    IOReturn open(ServiceId service, std::uint32_t type, std::unique_ptr<UserClient>& client) override {
        client.reset();
        auto connection = std::make_unique<SimulatedRegistryConnection>();
        if (IOReturn result = connection->openUserClient(service, type)) return result;
        client = std::make_unique<SimulatedUserClient>(std::move(connection));
        return kIOReturnSuccess;
    }

private:
    // Anything but a string, an integer or a boolean reads as a missing property, as does
    // every failure to ask.
    static Property valueOf(const json& request) {
        const json value = simulatedValue(request);
        if (value.is_string()) return value.get<std::string>();
        if (value.is_boolean()) return value.get<bool>();
        if (value.is_number_unsigned()) {
            auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(INT64_MAX)) return {};
            return static_cast<std::int64_t>(number);
        }
        if (value.is_number_integer()) return value.get<std::int64_t>();
        return {};
    }
};

} // namespace

Registry& platformRegistry() {
    static SimulatedRegistry simulated;
    return simulated;
}

const char* platformReturnText(IOReturn code) { return simulatedReturnText(code); }

} // namespace corvane::iokit
