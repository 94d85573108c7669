#include "SimulatedRegistryConnection.h"
#include "CorvaneInput/base/Hex.h"
#include "CorvaneInput/platform/StopRequest.h"
#include "linux-iokit/SocketProblem.h"

#include <IOKit/IOReturn.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvane::linuxiokit {

namespace {

using nlohmann::json;

// A server that does not answer within this time is treated as gone, so a hung driver
// stand-in cannot hang the helper.
constexpr int replyTimeoutSeconds = 5;
// Longer than any sane answer; a server that never ends its line is broken.
constexpr std::size_t maxAnswerBytes = 1 << 20;

// Once a stop is requested, a call waits at most this much longer: a healthy driver answers
// at once, so the clean-up after the stop still gets through, while a hung one no longer holds
// the helper past what its service manager waits for.
constexpr std::uint64_t stopGraceNanos = 250'000'000;

double uptimeSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Waits until the socket is ready for `events` within the exchange's one deadline, which a
// stop request brings forward. Signals neither restart nor extend the wait. False when the
// time is up.
bool waitFor(int fd, short events, double& deadline) {
    for (;;) {
        const double now = uptimeSeconds();
        if (stopRequested())
            deadline = std::min(deadline, now + static_cast<double>(endingGrace(stopGraceNanos)) / 1e9);
        if (now >= deadline) return false;
        // Short slices, so that a stop request is seen soon whatever the signal's flags.
        const int sliceMs = static_cast<int>(std::min((deadline - now) * 1000.0 + 1.0, 50.0));
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, sliceMs);
        if (ready > 0) return true;  // ready, or closed: the next read or write tells
        if (ready < 0 && errno != EINTR) return false;
    }
}

constexpr const char* socketVariable = "CORVANE_IOKIT_SOCKET";

// The path the registry's socket is named by; none when the variable is unset or empty.
const char* socketPath() {
    const char* path = std::getenv(socketVariable);
    return path && *path ? path : nullptr;
}

// None when the path does not fit a socket address.
std::optional<sockaddr_un> socketAddress(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) return std::nullopt;
    std::strcpy(address.sun_path, path);
    return address;
}

// Why the socket at `path` may not be trusted: anyone who can change its directory can serve a
// registry of their own there and receive every frame, and a socket is owned by whoever serves
// it. None when it may be, or is not there (which then simply answers nothing).
std::optional<std::string> untrusted(const char* path) {
    const std::string name(path);
    const auto slash = name.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    const uid_t user = ::geteuid();
    struct stat st{};
    const std::string head = "Refusing the simulated IOKit at " + std::string(socketVariable) + "=" + name + ": ";
    const std::string tail = ", so no driver or bridge can be found; serve it from a private directory such as "
                             "$XDG_RUNTIME_DIR.";
    if (::stat(directory.c_str(), &st) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (st.st_uid != user && st.st_uid != 0)
            return head + "its directory " + directory + " belongs to another user (uid " + std::to_string(st.st_uid) +
                   ")" + tail;
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            return head + "its directory " + directory + " can be written by other users (mode " + mode + ")" + tail;
    }
    if (::stat(name.c_str(), &st) == 0 && st.st_uid != user)
        return head + "another user (uid " + std::to_string(st.st_uid) + ") serves it" + tail;
    return std::nullopt;
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

template <typename Entries> std::int32_t failWith(Entries& entries) {
    entries.clear();
    return kIOReturnError;
}

} // namespace

SimulatedRegistryConnection::Opened SimulatedRegistryConnection::open() {
    close();
    const char* path = socketPath();
    if (!path || untrusted(path)) return Opened::absent;
    const auto address = socketAddress(path);
    if (!address) return Opened::failed;

    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd_ < 0) return Opened::failed;
    timeval timeout{replyTimeoutSeconds, 0};
    if (::fcntl(fd_, F_SETFD, FD_CLOEXEC) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        close();
        return Opened::failed;
    }
    const double deadline = uptimeSeconds() + replyTimeoutSeconds;
    int rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    // An interrupted connect goes on by itself; asking again reports where it stands.
    while (rc != 0 && (errno == EINTR || errno == EALREADY) && uptimeSeconds() < deadline) {
        rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
        if (rc != 0 && errno == EISCONN) rc = 0;
    }
    if (rc != 0) {
        const int error = errno;
        close();
        return error == ENOENT || error == ECONNREFUSED ? Opened::absent : Opened::failed;
    }
    // From here on every wait is a poll against the exchange's deadline.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
        close();
        return Opened::failed;
    }
    return Opened::connected;
}

std::optional<std::string> socketProblem() {
    const std::string consequence = ", so no driver or bridge can be found.";
    const char* path = socketPath();
    if (!path) return std::string(socketVariable) + " is not set" + consequence;
    if (auto refusal = untrusted(path)) return refusal;

    int error = ENAMETOOLONG;
    if (const auto address = socketAddress(path)) {
        // Non-blocking, so a server with a full backlog cannot stall us; it is there all the same.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
            if (fd >= 0) ::close(fd);
            return std::nullopt;  // we cannot look; the registry will say for itself
        }
        error = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 ? 0 : errno;
        ::close(fd);
        if (error == 0 || error == EAGAIN || error == EINPROGRESS || error == EINTR) return std::nullopt;
    }
    return "Cannot reach the simulated IOKit at " + std::string(socketVariable) + "=" + path + " (" +
           std::strerror(error) + ")" + consequence;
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
    // One deadline for the whole exchange, however the answer trickles in.
    double deadline = uptimeSeconds() + replyTimeoutSeconds;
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

std::int32_t SimulatedRegistryConnection::openUserClient(std::uint64_t service, std::uint32_t type) {
    switch (open()) {
    case Opened::absent: return kIOReturnNotFound;  // nothing to open in an empty registry
    case Opened::failed: return kIOReturnError;
    case Opened::connected: break;
    }
    auto answer = exchange({{"op", "open"}, {"service", service}, {"type", type}});
    auto result = answer ? simulatedResult(*answer) : std::nullopt;
    if (!result) result = kIOReturnError;
    if (*result != kIOReturnSuccess) close();
    return *result;
}

std::int32_t SimulatedRegistryConnection::call(std::uint32_t selector, std::span<const std::uint8_t> input,
                                               std::size_t outputSize, std::vector<std::uint8_t>& output) {
    output.clear();
    if (!isOpen()) return kIOReturnNotOpen;
    // Every forwarded report is one call: the request is written directly and the usual
    // answer, success with no output, is recognised without building JSON values.
    auto answerLine = exchangeLine(R"({"op":"call","selector":)" + std::to_string(selector) + R"(,"input":")" +
                                   hexText(input) + R"(","outputSize":)" + std::to_string(outputSize) + "}");
    if (!answerLine) return kIOReturnNotOpen;
    if (*answerLine == R"({"output":"","result":0})" || *answerLine == R"({"result":0,"output":""})" ||
        *answerLine == R"({"result":0})")
        return kIOReturnSuccess;
    auto answer = parseAnswer(*answerLine);
    if (!answer) return kIOReturnNotOpen;
    auto result = simulatedResult(*answer);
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

std::nullopt_t SimulatedRegistryConnection::fail() {
    close();
    return std::nullopt;
}

bool SimulatedRegistryConnection::writeAll(const std::string& text, double& deadline) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // A peer that went away must not raise SIGPIPE in the caller.
        ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && wouldBlock()) {
            if (!waitFor(fd_, POLLOUT, deadline)) return false;  // it stopped reading in time
        } else {
            return false;  // the peer is gone
        }
    }
    return true;
}

std::optional<std::string> SimulatedRegistryConnection::readLine(double& deadline) {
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
        } else if (n < 0 && wouldBlock()) {
            if (!waitFor(fd_, POLLIN, deadline)) return std::nullopt;  // no whole answer in time
        } else {
            return std::nullopt;  // closed or reset
        }
    }
}

std::int32_t simulatedAsk(const json& request, json& answer) {
    SimulatedRegistryConnection connection;
    switch (connection.open()) {
    case SimulatedRegistryConnection::Opened::absent: answer = nullptr; return kIOReturnSuccess;
    case SimulatedRegistryConnection::Opened::failed: return kIOReturnError;
    case SimulatedRegistryConnection::Opened::connected: break;
    }
    auto received = connection.exchange(request);
    if (!received) return kIOReturnError;
    auto result = simulatedResult(*received);
    if (!result) return kIOReturnError;
    if (*result != kIOReturnSuccess) return *result;
    answer = std::move(*received);
    return kIOReturnSuccess;
}

std::int32_t simulatedMatch(const json& request, std::vector<std::uint64_t>& services) {
    services.clear();
    json answer;
    if (std::int32_t failed = simulatedAsk(request, answer)) return failed;
    if (answer.is_null()) return kIOReturnSuccess;
    auto found = answer.find("services");
    if (found == answer.end() || !found->is_array()) return kIOReturnError;
    for (const auto& item : *found) {
        auto id = simulatedServiceId(item);
        if (!id) return failWith(services);
        services.push_back(*id);
    }
    return kIOReturnSuccess;
}

std::int32_t simulatedDescendants(std::uint64_t service, std::vector<SimulatedEntry>& entries) {
    entries.clear();
    json answer;
    if (std::int32_t failed = simulatedAsk({{"op", "descendants"}, {"service", service}}, answer)) return failed;
    if (answer.is_null()) return kIOReturnSuccess;
    auto found = answer.find("services");
    if (found == answer.end() || !found->is_array()) return kIOReturnError;
    for (const auto& item : *found) {
        if (!item.is_object() || !item.contains("id")) return failWith(entries);
        auto id = simulatedServiceId(item["id"]);
        if (!id) return failWith(entries);
        SimulatedEntry entry{*id, {}};
        auto classes = item.find("classes");
        if (classes != item.end()) {
            if (!classes->is_array()) return failWith(entries);
            for (const auto& name : *classes) {
                if (!name.is_string()) return failWith(entries);
                entry.classes.push_back(name.get<std::string>());
            }
        }
        entries.push_back(std::move(entry));
    }
    return kIOReturnSuccess;
}

json simulatedValue(const json& request) {
    json answer;
    if (simulatedAsk(request, answer) != kIOReturnSuccess || answer.is_null()) return nullptr;
    auto found = answer.find("value");
    return found == answer.end() ? json(nullptr) : *found;
}

const char* simulatedReturnText(std::int32_t code) {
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
    default: return nullptr;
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

} // namespace corvane::linuxiokit
