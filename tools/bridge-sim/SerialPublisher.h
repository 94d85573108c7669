#pragma once
// Publishes the console as a bridge serial entry on the simulated IOKit, so that the helper's
// bridge discovery finds it, and withdraws it again.
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::bridgesim {

class SerialPublisher {
public:
    static constexpr std::int64_t bridgeVendor = 1452;   // 0x05AC
    static constexpr std::int64_t bridgeProduct = 801;   // 0x0321

    explicit SerialPublisher(std::string socketPath) : socketPath_(std::move(socketPath)) {}
    ~SerialPublisher();
    SerialPublisher(const SerialPublisher&) = delete;
    SerialPublisher& operator=(const SerialPublisher&) = delete;

    // Adds the entry. Returns nothing on success, or what went wrong.
    std::optional<std::string> add(const std::string& consolePath);
    // Removes the entry added before, if any. Returns nothing on success, or what went wrong.
    std::optional<std::string> remove();

private:
    // One request, one answer line; the connection stays open for the next request.
    std::optional<std::string> request(const std::string& line, std::string& answer);
    void disconnect();

    std::string socketPath_;
    int fd_ = -1;
    std::optional<std::string> id_;  // the entry's id as the driver wrote it
};

} // namespace corvane::bridgesim
