#include "CorvaneInput/SimulatedRegistryConnection.h"
#include "CorvaneInput/Platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvane {

namespace {

using nlohmann::json;

// A server that does not answer within this time is treated as gone, so a hung driver
// stand-in cannot hang the helper.
constexpr int replyTimeoutSeconds = 5;
// Longer than any sane answer; a server that never ends its line is broken.
constexpr std::size_t maxAnswerBytes = 1 << 20;

// An interrupted call is tried again only while the exchange is within its time, so a
// stream of signals cannot keep a request waiting for ever.
bool retryAfterInterrupt(double deadline) { return errno == EINTR && platform::uptimeSeconds() < deadline; }

} // namespace

SimulatedRegistryConnection::Opened SimulatedRegistryConnection::open() {
    close();
    const char* path = std::getenv("CORVANE_IOKIT_SOCKET");
    if (!path || !*path) return Opened::absent;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) return Opened::failed;
    std::strcpy(address.sun_path, path);

    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd_ < 0) return Opened::failed;
    timeval timeout{replyTimeoutSeconds, 0};
    if (::fcntl(fd_, F_SETFD, FD_CLOEXEC) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 || !platform::preventSigpipe(fd_)) {
        close();
        return Opened::failed;
    }
    const double deadline = platform::uptimeSeconds() + replyTimeoutSeconds;
    int rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // An interrupted connect goes on by itself; asking again reports where it stands.
    while (rc != 0 && (errno == EINTR || errno == EALREADY) && platform::uptimeSeconds() < deadline) {
        rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (rc != 0 && errno == EISCONN) rc = 0;
    }
    if (rc != 0) {
        const int error = errno;
        close();
        return error == ENOENT || error == ECONNREFUSED ? Opened::absent : Opened::failed;
    }
    return Opened::connected;
}

void SimulatedRegistryConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
}

std::optional<json> SimulatedRegistryConnection::exchange(const json& request) {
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

std::optional<std::string> SimulatedRegistryConnection::exchangeLine(std::string request) {
    if (fd_ < 0) return std::nullopt;
    const double deadline = platform::uptimeSeconds() + replyTimeoutSeconds;
    request.push_back('\n');
    if (!writeAll(request, deadline)) return fail();
    auto answerLine = readLine(deadline);
    if (!answerLine) return fail();
    return answerLine;
}

std::optional<json> SimulatedRegistryConnection::parseAnswer(const std::string& line) {
    json answer = json::parse(line, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return fail();
    return answer;
}

std::nullopt_t SimulatedRegistryConnection::fail() {
    close();
    return std::nullopt;
}

bool SimulatedRegistryConnection::writeAll(const std::string& text, double deadline) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = platform::socketWrite(fd_, text.data() + sent, text.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && retryAfterInterrupt(deadline)) {
            continue;
        } else {
            return false;  // the peer is gone, or it stopped reading for the whole timeout
        }
    }
    return true;
}

std::optional<std::string> SimulatedRegistryConnection::readLine(double deadline) {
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
        } else if (n < 0 && retryAfterInterrupt(deadline)) {
            continue;
        } else {
            return std::nullopt;  // closed, reset, or silent for the whole timeout
        }
    }
}

std::optional<std::int32_t> simulatedResult(const json& answer) {
    auto found = answer.find("result");
    if (found == answer.end() || !found->is_number_integer()) return std::nullopt;
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        if (value > UINT32_MAX) return std::nullopt;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }
    auto value = found->get<std::int64_t>();
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<std::uint64_t> simulatedServiceId(const json& value) {
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<std::uint64_t>();
}

} // namespace corvane
