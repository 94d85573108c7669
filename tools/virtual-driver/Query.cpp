#include "Query.h"

#include "CorvaneInput/platform/Platform.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvane::vdriver {

namespace {

constexpr int answerTimeoutMS = 10000;

int connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave one byte for its NUL: with a sun_path of 108 bytes, 107 characters fit
    // and 108 do not.
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        !platform::preventSigpipe(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& text) {
    // A stream socket may take only part of the text, so each turn continues after the bytes
    // already sent.
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = platform::socketWrite(fd, text.data() + sent, text.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool receiveLine(int fd, std::string& line) {
    char chunk[4096];
    for (;;) {
        if (auto end = line.find('\n'); end != std::string::npos) {
            line.resize(end);
            return true;
        }
        pollfd ready{fd, POLLIN, 0};
        // The limit holds for each wait and starts again whenever bytes arrive.
        if (::poll(&ready, 1, answerTimeoutMS) <= 0) return false;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        line.append(chunk, static_cast<std::size_t>(n));
    }
}

} // namespace

int runQuery(const std::string& socket, const std::string& request) {
    auto parsed = nlohmann::json::parse(request, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        std::fprintf(stderr, "corvane-virtual-driver: --query wants one JSON object\n");
        return 1;
    }
    const int fd = connectTo(socket);
    if (fd < 0) {
        std::fprintf(stderr, "corvane-virtual-driver: cannot connect to %s: %s\n", socket.c_str(), std::strerror(errno));
        return 1;
    }
    std::string line;
    // dump() puts the request on one line even if the argument had line breaks, because an LF ends
    // a request.
    const bool answered = sendAll(fd, parsed.dump() + "\n") && receiveLine(fd, line);
    ::close(fd);
    if (!answered) {
        std::fprintf(stderr, "corvane-virtual-driver: no answer from %s\n", socket.c_str());
        return 1;
    }
    std::printf("%s\n", line.c_str());
    auto answer = nlohmann::json::parse(line, nullptr, false);
    // An answer without a result counts as -1 and so leads to exit status 2.
    const bool succeeded = !answer.is_discarded() && answer.is_object() && answer.value("result", -1) == 0;
    return succeeded ? 0 : 2;
}

} // namespace corvane::vdriver
