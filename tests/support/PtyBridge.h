#pragma once
// A pseudo-terminal that plays the bridge. The test holds only the master side; the helper
// (in-process or a child) opens the slave path as its console. The slave is never kept open
// here, so an ownership probe of the slave sees only whoever opened it.
//
//   PtyBridge bridge;                                  // slave starts raw: no echo, no CR/LF mapping
//   BridgeSerialPort port(bridge.path());
//   port.send("s");
//   auto line = bridge.waitForLine("s");               // the helper's command, without terminator
//   bridge.writeLine("EVT capabilities combined=1");   // a line to the helper
//
// Reading is non-blocking. Once the helper has closed the slave, the master reports EIO and
// POLLHUP on Linux until someone opens it again; that counts as "nothing yet", and the helper
// may reopen the slave later. Bytes written while no slave is open wait for the next opener.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <termios.h>
#include <vector>

namespace corvane::testing {

class PtyBridge {
public:
    using Predicate = std::function<bool(const std::string&)>;

    // Opens a new pseudo-terminal pair. With `raw`, the slave's settings start raw so that
    // nothing written before the helper configures the line is echoed or translated.
    explicit PtyBridge(bool raw = true);
    ~PtyBridge();
    PtyBridge(const PtyBridge&) = delete;
    PtyBridge& operator=(const PtyBridge&) = delete;

    // The slave device path, to hand to the helper as its console.
    const std::string& path() const { return path_; }
    // The master descriptor (non-blocking, close-on-exec), for tests that read or poll it
    // themselves; -1 after disconnect().
    int masterFd() const { return master_; }

    // The slave's terminal settings, read and written through the master.
    termios attributes() const;
    void setAttributes(const termios& settings);

    // Complete lines the helper wrote since the last call (LF removed, and a CR just before
    // it). Never blocks. Bytes after the last LF wait for a later call.
    std::vector<std::string> readLines();
    // Reads until a line satisfies `predicate` or `timeout` passes. Lines before the match are
    // consumed (they stay in history()). Returns the matching line, none on timeout.
    std::optional<std::string> waitForLine(const Predicate& predicate,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The same for a line equal to `line`.
    std::optional<std::string> waitForLine(std::string_view line,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads for `duration` and returns every line that arrived (for "nothing else came").
    std::vector<std::string> collectFor(std::chrono::milliseconds duration);
    // Every complete line received so far, in order.
    const std::vector<std::string>& history() const { return history_; }
    // Bytes received after the last LF.
    const std::string& partial() const { return partial_; }

    // Writes bytes to the helper, waiting (up to 5 s) while the pseudo-terminal is full.
    // Throws std::runtime_error when the bytes cannot be written.
    void write(std::string_view bytes);
    // Writes `line` and LF, or CR LF with `crlf`.
    void writeLine(std::string_view line, bool crlf = false);

    // Closes the master: the helper's next read sees end of file. The path is then dead.
    void disconnect();

private:
    // Moves available bytes into lines; false when the master reported hang-up (EIO).
    bool pump();
    void waitReadable(std::chrono::steady_clock::time_point deadline, bool hungUp);

    int master_ = -1;
    std::string path_;
    std::string partial_;
    std::vector<std::string> pending_;   // received but not yet returned
    std::vector<std::string> history_;   // everything received
};

} // namespace corvane::testing
