#pragma once
// The bridge's USB serial console, held exclusively for one run: raw 115200 baud, a bounded
// write backlog, a last write with a short drain, and a non-blocking line reader.
#include "CorvaneInput/base/Error.h"
#include "CorvaneInput/base/Utf8.h"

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

// Console bytes into text lines, without a descriptor: a line ends at LF (a CR just before it
// is dropped) and may hold 511 bytes. A line that grows past that, or is not UTF-8, never
// becomes a line; `broken` hears of it, an overlong one as soon as its 512th byte arrives,
// so that a reader can react before the line ends.
class ConsoleLineFramer {
public:
    static constexpr std::size_t lineLimit = 511;

    // Calls line(std::string_view) for each complete line and broken() for each lost one, in
    // the order they happen. The partial line stays for the next call.
    template <typename Line, typename Broken>
    void feed(std::string_view bytes, Line&& line, Broken&& broken) {
        for (char byte : bytes) {
            if (byte == '\n') {
                if (overlong_) {
                    overlong_ = false;
                    continue;
                }
                if (!incoming_.empty() && incoming_.back() == '\r') incoming_.pop_back();
                // Cleared before handing the line on: the callee may throw, and the next line
                // must start empty either way.
                std::string complete;
                complete.swap(incoming_);
                if (isValidUtf8(complete)) {
                    line(std::string_view(complete));
                } else {
                    broken();
                }
                complete.clear();
                incoming_.swap(complete);  // keeps its storage
            } else if (overlong_) {
                continue;
            } else if (incoming_.size() >= lineLimit) {
                incoming_.clear();
                overlong_ = true;
                broken();
            } else {
                incoming_.push_back(byte);
            }
        }
    }

    // Appends the complete lines to `lines`; lost lines go silently.
    void feed(std::string_view bytes, std::vector<std::string>& lines) {
        feed(bytes, [&](std::string_view text) { lines.emplace_back(text); }, [] {});
    }

    // The bytes of the line being received.
    const std::string& partial() const { return incoming_; }
    // The line being received grew too long and is being skipped up to its LF.
    bool discarding() const { return overlong_; }

private:
    std::string incoming_;
    bool overlong_ = false;
};

class BridgeSerialPort {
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
    ConsoleLineFramer incoming_;
};

} // namespace corvane
