#pragma once
// The stand-in's client of the simulated registry, which a separate process serves on the Unix
// socket named by CORVANE_IOKIT_SOCKET, one JSON object per line. The stand-in's IOKit calls
// are made of these requests. Results are IOReturn values; this header stays free of IOKit's
// names, so that it can sit beside Apple's headers.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::linuxiokit {

class SimulatedRegistryConnection {
public:
    enum class Opened { connected, absent, failed };

    SimulatedRegistryConnection() = default;
    SimulatedRegistryConnection(const SimulatedRegistryConnection&) = delete;
    SimulatedRegistryConnection& operator=(const SimulatedRegistryConnection&) = delete;
    ~SimulatedRegistryConnection() { close(); }

    // Connects to the server. `absent` stands for an empty registry: no socket named, nothing
    // listening at the path.
    Opened open();
    bool isOpen() const { return fd_ >= 0; }
    void close();

    // Sends one request and reads its answer. None when the server cannot be reached any
    // more or answers something that is not a JSON object; the connection is then closed,
    // because what follows on it can no longer be matched to a request.
    std::optional<nlohmann::json> exchange(const nlohmann::json& request);
    // The same with a request already written as JSON text; the answer comes back unparsed.
    std::optional<std::string> exchangeLine(std::string request);
    std::optional<nlohmann::json> parseAnswer(const std::string& line);

    // Connects and opens a user client of the service on this connection: the server's
    // result; not found in an empty registry.
    std::int32_t openUserClient(std::uint64_t service, std::uint32_t type);
    // A structure call on the connection's user client. `output` receives what the driver
    // returned, at most outputSize bytes. A connection that is lost gives kIOReturnNotOpen.
    std::int32_t call(std::uint32_t selector, std::span<const std::uint8_t> input, std::size_t outputSize,
                      std::vector<std::uint8_t>& output);

private:
    std::nullopt_t fail();
    // Both keep to the exchange's deadline, which a stop request may bring forward.
    bool writeAll(const std::string& text, double& deadline);
    std::optional<std::string> readLine(double& deadline);

    int fd_ = -1;
    std::string buffer_;
};

// One request on a connection of its own. A successful answer lands in `answer`; an empty
// registry gives success with a null answer.
std::int32_t simulatedAsk(const nlohmann::json& request, nlohmann::json& answer);
// A match request: the services' ids, in registry order. A failing match gives its code.
std::int32_t simulatedMatch(const nlohmann::json& request, std::vector<std::uint64_t>& services);

struct SimulatedEntry {
    std::uint64_t id = 0;
    std::vector<std::string> classes;
};
// The entries below a service, depth first, each with its classes.
std::int32_t simulatedDescendants(std::uint64_t service, std::vector<SimulatedEntry>& entries);
// A property or search request: the value as the server gave it; null when the property is
// missing or the registry cannot be asked.
nlohmann::json simulatedValue(const nlohmann::json& request);
// The stand-in's text for a code (the project's own wording); null for a code it does not know.
const char* simulatedReturnText(std::int32_t code);

// The answer's "result" as a 32-bit IOReturn; none when it is missing or out of range. Codes
// written as unsigned 32-bit numbers are accepted too, as the same bits.
std::optional<std::int32_t> simulatedResult(const nlohmann::json& answer);
// A registry entry id on the wire: an unsigned 64-bit number.
std::optional<std::uint64_t> simulatedServiceId(const nlohmann::json& value);

} // namespace corvane::linuxiokit
