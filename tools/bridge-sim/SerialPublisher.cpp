#include "SerialPublisher.h"

#include "CorvaneInput/Platform.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvane::bridgesim {

namespace {

constexpr int answerTimeoutSeconds = 2;

// Nothing when the answer says success, else what it said.
std::optional<std::string> refusal(const std::string& answer) {
    const auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("result") || !parsed["result"].is_number_integer())
        return "unreadable answer: " + answer;
    if (parsed["result"].get<std::int64_t>() != 0) return "refused: " + answer;
    return std::nullopt;
}

} // namespace

SerialPublisher::~SerialPublisher() { disconnect(); }

void SerialPublisher::disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

std::optional<std::string> SerialPublisher::request(const std::string& line, std::string& answer) {
    if (fd_ < 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socketPath_.size() >= sizeof address.sun_path) return "socket path too long";
        std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd_ < 0) return std::string("socket: ") + std::strerror(errno);
        // The virtual driver answers at once; a wedged one must not wedge the console.
        timeval timeout{answerTimeoutSeconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        platform::preventSigpipe(fd_);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::string problem = "cannot connect to " + socketPath_ + ": " + std::strerror(errno);
            disconnect();
            return problem;
        }
    }
    const std::string framed = line + "\n";
    for (std::size_t done = 0; done < framed.size();) {
        const ssize_t n = platform::socketWrite(fd_, framed.data() + done, framed.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            disconnect();
            return "cannot send the request";
        }
        done += static_cast<std::size_t>(n);
    }
    answer.clear();
    char c = 0;
    while (true) {
        const ssize_t n = read(fd_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            disconnect();
            return "no answer";
        }
        if (c == '\n') return std::nullopt;
        answer += c;
    }
}

std::optional<std::string> SerialPublisher::add(const std::string& consolePath) {
    const nlohmann::json request = {
        {"op", "sim.addSerial"}, {"path", consolePath}, {"vendor", bridgeVendor}, {"product", bridgeProduct}};
    std::string answer;
    if (auto problem = this->request(request.dump(), answer)) return problem;
    if (auto problem = refusal(answer)) return problem;
    const auto parsed = nlohmann::json::parse(answer);
    if (!parsed.contains("id") || !parsed["id"].is_number_integer()) return "the answer carries no id: " + answer;
    id_ = parsed["id"].dump();  // kept as sent, whatever its width
    return std::nullopt;
}

std::optional<std::string> SerialPublisher::remove() {
    if (!id_) return std::nullopt;
    const std::string request = R"({"op":"sim.removeSerial","id":)" + *id_ + "}";
    id_.reset();
    std::string answer;
    auto problem = this->request(request, answer);
    disconnect();
    if (problem) return problem;
    return refusal(answer);
}

} // namespace corvane::bridgesim
