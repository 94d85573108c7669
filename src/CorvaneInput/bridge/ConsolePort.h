#pragma once
// What a run needs of the bridge's console: lines in and commands out, neither ever waiting.
// BridgeSerialPort is the console itself; an analysis plays a recorded one.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Hears what one read of the console brought, in the order it came.
class ConsoleReader {
public:
    virtual ~ConsoleReader() = default;
    // The bytes as read, before they are framed (what a recording keeps).
    virtual void received(std::string_view bytes) = 0;
    // One complete line, without its terminator.
    virtual void line(std::string_view line) = 0;
    // A line that never became one: `overlong`, or not UTF-8.
    virtual void lost(bool overlong) = 0;
};

class ConsolePort {
public:
    // How the console stands after a read.
    enum class Standing : std::uint8_t { open, closed, failed };

    virtual ~ConsolePort() = default;
    virtual const std::string& path() const = 0;
    // The descriptor the loop polls, -1 when there is none.
    virtual int fd() const = 0;
    // Whether bytes wait to be written.
    virtual bool backlogged() const = 0;
    // Reads what the console holds now, at most `reads` times, handing each line to `reader`
    // as it completes; an end is told only after every line read before it was handed on.
    virtual Standing read(ConsoleReader& reader, int reads) = 0;
    // Queues `line` and LF, and writes what the console takes now.
    virtual void send(std::string_view line) = 0;
    // Writes what the backlog holds and the console takes now.
    virtual void flush() = 0;
    // The run's last words (lines separated by LF), given a short time to go out. Never throws.
    virtual void finish(std::string_view lines) = 0;
};

} // namespace corvane
