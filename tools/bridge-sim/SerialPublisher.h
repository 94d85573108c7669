#pragma once
// Publishes the console as a bridge serial entry on the simulated IOKit, so that the helper's
// bridge discovery finds it, and withdraws it again. The simulator may start before the
// registry does: until the registry is up, publishing is tried again every retryInterval.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace corvane::bridgesim {

class SerialPublisher {
public:
    using Say = std::function<void(const std::string&)>;

    static constexpr std::int64_t bridgeVendor = 1452;   // 0x05AC
    static constexpr std::int64_t bridgeProduct = 801;   // 0x0321
    static constexpr std::uint64_t retryInterval = 200000;  // µs
    static constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

    // `announce` gets the line saying where the console was published; `note` what went wrong.
    SerialPublisher(std::string socketPath, std::string consolePath, Say announce, Say note);
    ~SerialPublisher();
    SerialPublisher(const SerialPublisher&) = delete;
    SerialPublisher& operator=(const SerialPublisher&) = delete;

    // Tries to publish when an attempt is due (the first at once).
    void advance(std::uint64_t now);
    // When the next attempt is due; `never` once published or refused.
    std::uint64_t nextDeadline() const { return next_; }
    // Removes the entry added before, if any. Returns nothing on success, or what went wrong.
    std::optional<std::string> remove();

private:
    struct Failure {
        std::string text;
        bool registryDown;  // nothing listens, or it does not answer: worth trying again
    };

    std::optional<Failure> add();
    // One request, one answer line; the connection stays open for the next request.
    std::optional<Failure> request(const std::string& line, std::string& answer);
    void disconnect();

    std::string socketPath_;
    std::string consolePath_;
    Say announce_;
    Say note_;
    int fd_ = -1;
    std::uint64_t next_ = 0;
    bool waiting_ = false;           // the registry's absence has been noted
    std::optional<std::string> id_;  // the entry's id as the driver wrote it
};

} // namespace corvane::bridgesim
