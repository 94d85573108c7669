#pragma once
// A client connection to the simulated registry: the stand-in for IOKit that a separate
// process serves on the Unix socket named by CORVANE_IOKIT_SOCKET, one JSON object per line.
// Both the simulated IOKit unit and the Linux IOKit library speak through it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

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

private:
    std::nullopt_t fail();
    bool writeAll(const std::string& text, double deadline);
    std::optional<std::string> readLine(double deadline);

    int fd_ = -1;
    std::string buffer_;
};

// The answer's "result" as a 32-bit IOReturn; none when it is missing or out of range. Codes
// written as unsigned 32-bit numbers are accepted too, as the same bits.
std::optional<std::int32_t> simulatedResult(const nlohmann::json& answer);
// A registry entry id on the wire: an unsigned 64-bit number.
std::optional<std::uint64_t> simulatedServiceId(const nlohmann::json& value);

} // namespace corvane
