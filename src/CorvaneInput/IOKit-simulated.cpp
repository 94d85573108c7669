// The simulated IOKit: a client of the registry and user-client stand-in that a separate
// process serves on the Unix socket named by CORVANE_IOKIT_SOCKET, one JSON object per line.
#include "CorvaneInput/Hex.h"
#include "CorvaneInput/IOKit.h"
#include "CorvaneInput/Platform.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvane::iokit {

namespace {

using nlohmann::json;

// A server that does not answer within this time is treated as gone, so a hung driver
// stand-in cannot hang the helper.
constexpr int replyTimeoutSeconds = 5;
// Longer than any sane answer; a server that never ends its line is broken.
constexpr std::size_t maxAnswerBytes = 1 << 20;

// The answer's "result"; none when it is missing or not a 32-bit code. Codes written as
// unsigned 32-bit numbers are accepted too, as the same bits.
std::optional<IOReturn> resultOf(const json& answer) {
    auto found = answer.find("result");
    if (found == answer.end() || !found->is_number_integer()) return std::nullopt;
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        if (value > UINT32_MAX) return std::nullopt;
        return static_cast<IOReturn>(static_cast<std::uint32_t>(value));
    }
    auto value = found->get<std::int64_t>();
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<IOReturn>(value);
}

std::optional<ServiceId> serviceIdOf(const json& value) {
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<ServiceId>();
}

// One socket connection to the server, answering requests in order.
class Connection {
public:
    enum class Opened { connected, absent, failed };

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    Opened open() {
        const char* path = std::getenv("CORVANE_IOKIT_SOCKET");
        if (!path || !*path) return Opened::absent;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (std::strlen(path) >= sizeof address.sun_path) return Opened::failed;
        std::strcpy(address.sun_path, path);

        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return Opened::failed;
        timeval timeout{replyTimeoutSeconds, 0};
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
            !platform::preventSigpipe(fd_)) {
            close();
            return Opened::failed;
        }
        int rc;
        do {
            rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int error = errno;
            close();
            return error == ENOENT || error == ECONNREFUSED ? Opened::absent : Opened::failed;
        }
        return Opened::connected;
    }

    bool isOpen() const { return fd_ >= 0; }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buffer_.clear();
    }

    // Sends one request and reads its answer. None when the server cannot be reached any
    // more or answers something that is not a JSON object; the connection is then closed,
    // because what follows on it can no longer be matched to a request.
    std::optional<json> exchange(const json& request) {
        if (fd_ < 0) return std::nullopt;
        std::string line;
        try {
            line = request.dump();
        } catch (const json::exception&) {
            return std::nullopt;
        }
        auto answerLine = exchangeLine(std::move(line));
        if (!answerLine) return std::nullopt;
        return parseAnswer(*answerLine);
    }

    // The same with a request already written as JSON text; the answer comes back unparsed.
    std::optional<std::string> exchangeLine(std::string request) {
        if (fd_ < 0) return std::nullopt;
        request.push_back('\n');
        if (!writeAll(request)) return fail();
        auto answerLine = readLine();
        if (!answerLine) return fail();
        return answerLine;
    }

    std::optional<json> parseAnswer(const std::string& line) {
        json answer = json::parse(line, nullptr, false);
        if (answer.is_discarded() || !answer.is_object()) return fail();
        return answer;
    }

private:
    std::nullopt_t fail() {
        close();
        return std::nullopt;
    }

    bool writeAll(const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            ssize_t n = platform::socketWrite(fd_, text.data() + sent, text.size() - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return false;  // the peer is gone, or it stopped reading for the whole timeout
            }
        }
        return true;
    }

    std::optional<std::string> readLine() {
        for (;;) {
            auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (buffer_.size() > maxAnswerBytes) return std::nullopt;
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return std::nullopt;  // closed, reset, or silent for the whole timeout
            }
        }
    }

    int fd_ = -1;
    std::string buffer_;
};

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
            auto id = serviceIdOf(item["id"]);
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
            auto id = serviceIdOf(item);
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
