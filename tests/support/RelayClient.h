#pragma once
// A client of the helper's relay socket ("console.sock"), as the setup app would connect.
// Reads and writes block for at most `timeout` each, so a test never hangs on it.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace corvane::testing {

class RelayClient {
public:
    explicit RelayClient(const std::string& path, std::chrono::microseconds timeout = std::chrono::milliseconds(50)) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        fcntl(fd_, F_SETFD, FD_CLOEXEC);  // SOCK_CLOEXEC is Linux's alone
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval limit{static_cast<time_t>(timeout.count() / 1000000), static_cast<suseconds_t>(timeout.count() % 1000000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~RelayClient() { close(fd_); }
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    bool connected() const { return connected_; }
    void send(const std::string& line) { ::send(fd_, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL); }

    // Lines that arrive within `duration`.
    std::vector<std::string> collectFor(std::chrono::milliseconds duration) {
        const auto deadline = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < deadline) {
            char buffer[4096];
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n > 0) partial_.append(buffer, static_cast<std::size_t>(n));
        }
        std::vector<std::string> lines;
        std::size_t end;
        while ((end = partial_.find('\n')) != std::string::npos) {
            lines.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
        return lines;
    }

    // Writes `bytes` over and over until `total` went out or the helper stopped taking them
    // for a whole timeout; how much went out.
    std::size_t flood(const std::string& bytes, std::size_t total) {
        std::size_t sent = 0;
        while (sent < total) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        return sent;
    }

    // Reads until the helper closes its end; false if it is still open after `timeout`.
    bool readsToTheEnd(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string partial_;
};

} // namespace corvane::testing
