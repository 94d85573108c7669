#pragma once
// The bridge's USB serial console, held exclusively for one run: raw 115200 baud, a bounded
// write backlog, a last write with a short drain, and a non-blocking line reader.
#include "CorvaneInput/base/Error.h"
#include "CorvaneInput/base/OutputBacklog.h"
#include "CorvaneInput/bridge/ConsoleLineFramer.h"
#include "CorvaneInput/bridge/ConsolePort.h"

#include <string>
#include <string_view>
#include <termios.h>
#include <vector>

namespace corvane {

class PortError : public Error {
public:
    PortError(std::string description, bool busy, std::string owners = {})
        : Error(std::move(description)), busy_(busy), owners_(std::move(owners)) {}
    // True only when another process owns the console.
    bool busy() const { return busy_; }
    // One sentence naming the processes that have the console open, where lsof named them;
    // told on a line of its own, the description staying what the setup app shows.
    const std::string& owners() const { return owners_; }

private:
    bool busy_;
    std::string owners_;
};

class BridgeSerialPort : public ConsolePort {
public:
    static constexpr std::size_t backlogLimit = 4096;

    // Opens, locks, proves ownership, configures. Throws PortError, or Error when the
    // ownership probe cannot be started.
    explicit BridgeSerialPort(const std::string& path);
    // Whether another process has the console open, told without taking it from them: the
    // device is opened and closed at once, with no lock, exclusive use or new settings (an
    // exclusive holder refuses even that open), then lsof is asked and judged as the
    // constructor does. Throws PortError (busy false) when it cannot be told, or Error when
    // lsof cannot be started.
    static bool isBusy(const std::string& path);
    // The same by `deadline` (uptime nanoseconds, as probeDeadline() gives one), so that
    // several consoles are checked within one probe's limit together.
    static bool isBusy(const std::string& path, std::uint64_t deadline);
    static std::uint64_t probeDeadline();
    ~BridgeSerialPort() override;
    BridgeSerialPort(const BridgeSerialPort&) = delete;
    BridgeSerialPort& operator=(const BridgeSerialPort&) = delete;

    const std::string& path() const override { return path_; }
    int fd() const override { return fd_; }
    bool backlogged() const override { return !outgoing_.empty(); }
    Standing read(ConsoleReader& reader, int reads) override;
    // Throws PortError "Console write backlog exceeded its limit." past `backlogLimit`.
    void send(std::string_view line) override;
    // Throws PortError "Console write failed.".
    void flush() override;
    void finish(std::string_view lines) override;
    std::size_t backlog() const { return outgoing_.size(); }

private:
    void release();

    std::string path_;
    int fd_ = -1;
    termios saved_{};
    bool configured_ = false;
    bool exclusive_ = false;
    OutputBacklog outgoing_{backlogLimit};
    ConsoleLineFramer incoming_;
};

} // namespace corvane
