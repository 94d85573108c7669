// The simulated IOKit: a client of the registry and user-client stand-in that a separate
// process serves on the Unix socket named by CORVANE_IOKIT_SOCKET, one JSON object per line.
#include "CorvaneInput/Hex.h"
#include "CorvaneInput/IOKit.h"
#include "CorvaneInput/SimulatedRegistryConnection.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <climits>

namespace corvane::iokit {

namespace {

using nlohmann::json;

using Connection = SimulatedRegistryConnection;

std::optional<IOReturn> resultOf(const json& answer) { return simulatedResult(answer); }

class SimulatedUserClient : public UserClient {
public:
    explicit SimulatedUserClient(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

    IOReturn call(std::uint32_t selector, std::span<const std::uint8_t> input, std::size_t outputSize,
                  std::vector<std::uint8_t>& output) override {
        output.clear();
        if (!connection_->isOpen()) return kIOReturnNotOpen;
        // Every forwarded report is one call: the request is written directly and the usual
        // answer, success with no output, is recognised without building JSON values.
        auto answerLine = connection_->exchangeLine(R"({"op":"call","selector":)" + std::to_string(selector) +
                                                    R"(,"input":")" + hexText(input) + R"(","outputSize":)" +
                                                    std::to_string(outputSize) + "}");
        if (!answerLine) return kIOReturnNotOpen;
        if (*answerLine == R"({"output":"","result":0})" || *answerLine == R"({"result":0,"output":""})" ||
            *answerLine == R"({"result":0})")
            return kIOReturnSuccess;
        auto answer = connection_->parseAnswer(*answerLine);
        if (!answer) return kIOReturnNotOpen;
        auto result = resultOf(*answer);
        if (!result) return kIOReturnError;
        auto found = answer->find("output");
        if (found != answer->end() && found->is_string()) {
            auto bytes = hexBytes(found->get<std::string>());
            if (!bytes) return kIOReturnError;
            output = std::move(*bytes);
        }
        if (output.size() > outputSize) output.resize(outputSize);
        return *result;
    }

private:
    std::unique_ptr<Connection> connection_;  // closing it closes the user client
};

class SimulatedRegistry : public Registry {
public:
    IOReturn matchName(const std::string& name, std::vector<ServiceId>& services) override {
        return match({{"op", "match"}, {"name", name}}, services);
    }

    IOReturn matchClass(const std::string& className, std::vector<ServiceId>& services) override {
        return match({{"op", "match"}, {"class", className}}, services);
    }

    Property property(ServiceId service, const std::string& key) override {
        return valueOf({{"op", "property"}, {"service", service}, {"key", key}});
    }

    Property searchProperty(ServiceId service, const std::string& key) override {
        return valueOf({{"op", "search"}, {"service", service}, {"key", key}});
    }

    IOReturn descendants(ServiceId service, std::vector<Descendant>& entries) override {
        entries.clear();
        json answer;
        if (IOReturn failed = ask({{"op", "descendants"}, {"service", service}}, answer)) return failed;
        if (answer.is_null()) return kIOReturnSuccess;
        auto found = answer.find("services");
        if (found == answer.end() || !found->is_array()) return kIOReturnError;
        for (const auto& item : *found) {
            if (!item.is_object() || !item.contains("id")) return fail(entries);
            auto id = simulatedServiceId(item["id"]);
            if (!id) return fail(entries);
            Descendant entry{*id, {}};
            auto classes = item.find("classes");
            if (classes != item.end()) {
                if (!classes->is_array()) return fail(entries);
                for (const auto& name : *classes) {
                    if (!name.is_string()) return fail(entries);
                    entry.classes.push_back(name.get<std::string>());
                }
            }
            entries.push_back(std::move(entry));
        }
        return kIOReturnSuccess;
    }

    IOReturn open(ServiceId service, std::uint32_t type, std::unique_ptr<UserClient>& client) override {
        client.reset();
        auto connection = std::make_unique<Connection>();
        switch (connection->open()) {
        case Connection::Opened::absent: return kIOReturnNotFound;  // nothing to open in an empty registry
        case Connection::Opened::failed: return kIOReturnError;
        case Connection::Opened::connected: break;
        }
        auto answer = connection->exchange({{"op", "open"}, {"service", service}, {"type", type}});
        if (!answer) return kIOReturnError;
        auto result = resultOf(*answer);
        if (!result) return kIOReturnError;
        if (*result != kIOReturnSuccess) return *result;
        client = std::make_unique<SimulatedUserClient>(std::move(connection));
        return kIOReturnSuccess;
    }

private:
    template <typename Entries> static IOReturn fail(Entries& entries) {
        entries.clear();
        return kIOReturnError;
    }

    // One request on a connection of its own. A successful answer lands in `answer`;
    // an empty registry gives success with a null answer.
    static IOReturn ask(const json& request, json& answer) {
        Connection connection;
        switch (connection.open()) {
        case Connection::Opened::absent: answer = nullptr; return kIOReturnSuccess;
        case Connection::Opened::failed: return kIOReturnError;
        case Connection::Opened::connected: break;
        }
        auto received = connection.exchange(request);
        if (!received) return kIOReturnError;
        auto result = resultOf(*received);
        if (!result) return kIOReturnError;
        if (*result != kIOReturnSuccess) return *result;
        answer = std::move(*received);
        return kIOReturnSuccess;
    }

    static IOReturn match(const json& request, std::vector<ServiceId>& services) {
        services.clear();
        json answer;
        if (IOReturn failed = ask(request, answer)) return failed;
        if (answer.is_null()) return kIOReturnSuccess;
        auto found = answer.find("services");
        if (found == answer.end() || !found->is_array()) return kIOReturnError;
        for (const auto& item : *found) {
            auto id = simulatedServiceId(item);
            if (!id) return fail(services);
            services.push_back(*id);
        }
        return kIOReturnSuccess;
    }

    // Anything but a string, an integer or a boolean reads as a missing property, as does
    // every failure to ask.
    static Property valueOf(const json& request) {
        json answer;
        if (ask(request, answer) != kIOReturnSuccess || answer.is_null()) return {};
        auto found = answer.find("value");
        if (found == answer.end()) return {};
        if (found->is_string()) return found->get<std::string>();
        if (found->is_boolean()) return found->get<bool>();
        if (found->is_number_unsigned()) {
            auto value = found->get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(INT64_MAX)) return {};
            return static_cast<std::int64_t>(value);
        }
        if (found->is_number_integer()) return found->get<std::int64_t>();
        return {};
    }
};

SimulatedRegistry simulated;
std::atomic<Registry*> installed{nullptr};

} // namespace

Registry& registry() {
    Registry* replacement = installed.load();
    return replacement ? *replacement : simulated;
}

void setRegistry(Registry* replacement) { installed.store(replacement); }

std::optional<std::string> returnText(IOReturn code) {
    switch (code) {
    case kIOReturnSuccess: return "(iokit/common) success";
    case kIOReturnError: return "(iokit/common) general error";
    case kIOReturnNotPrivileged: return "(iokit/common) privilege violation";
    case kIOReturnBadArgument: return "(iokit/common) invalid argument";
    case kIOReturnUnsupported: return "(iokit/common) unsupported function";
    case kIOReturnNotOpen: return "(iokit/common) device not open";
    case kIOReturnBusy: return "(iokit/common) device busy";
    case kIOReturnNotPermitted: return "(iokit/common) not permitted";
    case kIOReturnUnderrun: return "(iokit/common) data underrun";
    case kIOReturnNotFound: return "(iokit/common) data was not found";
    default: return std::nullopt;
    }
}

} // namespace corvane::iokit
