#include "SerialPublisher.h"

#include "CorvaneInput/platform/Platform.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvane::bridgesim {

namespace {

// Bounds each single send or read on the socket, not the exchange as a whole.
constexpr int answerTimeoutSeconds = 2;

// Nothing when the answer says success, else what it said.
std::optional<std::string> refusal(const std::string& answer) {
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no
    // object and so ends up as an unreadable answer.
    const auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("result") || !parsed["result"].is_number_integer())
        return "unreadable answer: " + answer;
    if (parsed["result"].get<std::int64_t>() != 0) return "refused: " + answer;
    return std::nullopt;
}

} // namespace

SerialPublisher::SerialPublisher(std::string socketPath, std::string consolePath, Say announce, Say note)
    : socketPath_(std::move(socketPath)), consolePath_(std::move(consolePath)), announce_(std::move(announce)),
      note_(std::move(note)) {}

SerialPublisher::~SerialPublisher() { disconnect(); }

void SerialPublisher::advance(std::uint64_t now) {
    if (now < next_) return;
    auto failure = add();
    if (!failure) {
        next_ = never;
        announce_("published " + consolePath_ + " on the simulated IOKit at " + socketPath_);
    } else if (!failure->registryDown) {
        next_ = never;
        note_("cannot publish the console: " + failure->text);
    } else {
        // Noted on the first miss only; the attempts that follow every 200 ms stay silent.
        if (!waiting_) note_("cannot publish the console yet (" + failure->text + "); trying again until the simulated IOKit is up");
        waiting_ = true;
        next_ = now + retryInterval;
    }
}

void SerialPublisher::disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

std::optional<SerialPublisher::Failure> SerialPublisher::request(const std::string& line, std::string& answer) {
    if (fd_ < 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The terminating NUL must fit too: with a 108-byte sun_path, 107 characters is the
        // longest path accepted.
        if (socketPath_.size() >= sizeof address.sun_path) return Failure{"socket path too long", false};
        std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd_ < 0) return Failure{std::string("socket: ") + std::strerror(errno), false};
        // The virtual driver answers at once; a wedged one must not wedge the console.
        timeval timeout{answerTimeoutSeconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        platform::preventSigpipe(fd_);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // The text is built before disconnect(), because close() may overwrite errno.
            Failure failure{"cannot connect to " + socketPath_ + ": " + std::strerror(errno), true};
            disconnect();
            return failure;
        }
    }
    const std::string framed = line + "\n";
    // A stream socket may take only part of the line, so `done` moves on by what was written.
    for (std::size_t done = 0; done < framed.size();) {
        const ssize_t n = platform::socketWrite(fd_, framed.data() + done, framed.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            disconnect();
            return Failure{"cannot send the request", true};
        }
        done += static_cast<std::size_t>(n);
    }
    answer.clear();
    char c = 0;
    while (true) {
        // Reading byte by byte stops exactly at the newline. End of stream and a timeout both end
        // as "no answer".
        const ssize_t n = read(fd_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            disconnect();
            return Failure{"no answer", true};
        }
        if (c == '\n') return std::nullopt;
        answer += c;
    }
}

std::optional<SerialPublisher::Failure> SerialPublisher::add() {
    const nlohmann::json request = {
        {"op", "sim.addSerial"}, {"path", consolePath_}, {"vendor", bridgeVendor}, {"product", bridgeProduct}};
    std::string answer;
    if (auto failure = this->request(request.dump(), answer)) return failure;
    if (auto problem = refusal(answer)) return Failure{*problem, false};
    // This parse cannot throw: refusal() has just parsed the same text.
    const auto parsed = nlohmann::json::parse(answer);
    if (!parsed.contains("id") || !parsed["id"].is_number_integer())
        return Failure{"the answer carries no id: " + answer, false};
    id_ = parsed["id"].dump();  // kept as sent, whatever its width
    return std::nullopt;
}

std::optional<std::string> SerialPublisher::remove() {
    if (!id_) return std::nullopt;
    const std::string request = R"({"op":"sim.removeSerial","id":)" + *id_ + "}";
    // Forgotten before the request goes out, so a second call returns at once even if this one
    // fails.
    id_.reset();
    std::string answer;
    auto failure = this->request(request, answer);
    disconnect();
    if (failure) return failure->text;
    return refusal(answer);
}

} // namespace corvane::bridgesim
