#pragma once
// The bridge's USB serial console, held exclusively for one run: raw 115200 baud, a bounded
// write backlog, a last write with a short drain, and a non-blocking line reader.
#include "CorvaneInput/Error.h"

#include <string>
#include <string_view>
#include <termios.h>
#include <vector>

namespace corvane {

class PortError : public Error {
public:
    PortError(std::string description, bool busy) : Error(std::move(description)), busy_(busy) {}
    // True only when another process owns the console.
    bool busy() const { return busy_; }

private:
    bool busy_;
};

class BridgeSerialPort {
public:
    static constexpr std::size_t backlogLimit = 4096;
    static constexpr std::size_t lineLimit = 511;

    // Opens, locks, proves ownership, configures. Throws PortError, or Error when the
    // ownership probe cannot be started.
    explicit BridgeSerialPort(const std::string& path);
    ~BridgeSerialPort();
    BridgeSerialPort(const BridgeSerialPort&) = delete;
    BridgeSerialPort& operator=(const BridgeSerialPort&) = delete;

    int fd() const { return fd_; }
    void send(std::string_view line);
    void flush();
    void finish(std::string_view line);
    std::vector<std::string> readLines();
    std::size_t backlog() const { return outgoing_.size(); }

private:
    void release();

    int fd_ = -1;
    termios saved_{};
    bool configured_ = false;
    bool exclusive_ = false;
    std::string outgoing_;
    std::string incoming_;
    bool overlong_ = false;
};

} // namespace corvane
