#pragma once
// The console: the master side of a pseudo-terminal. Only the master is ever held, so the
// helper's ownership probe finds nobody else on the slave.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::bridgesim {

class PseudoTerminal {
public:
    static constexpr std::size_t backlogLimit = 32768;
    static constexpr std::size_t lineLimit = 511;

    // Throws std::system_error.
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& slavePath() const { return slavePath_; }
    int fd() const { return fd_; }
    // The slave was open and has been closed by everyone; nothing is written until it reopens.
    bool hungUp() const { return hungUp_; }
    bool hasBacklog() const { return !backlog_.empty(); }

    // Queues one whole line, terminator included. False when it was dropped: hung up, or the
    // reader has fallen so far behind that the backlog is full.
    bool queue(std::string line);
    void flush();
    // One read; complete lines (without CR LF) are appended to `lines`.
    void read(std::vector<std::string>& lines);
    // Called when poll reports POLLHUP, and to test whether the slave has been reopened.
    void noteHangup();
    bool reopened();
    void close();

private:
    int fd_ = -1;
    std::string slavePath_;
    bool hungUp_ = false;
    std::deque<std::string> backlog_;
    std::size_t backlogBytes_ = 0;
    std::size_t written_ = 0;  // bytes of the front line already written
    std::string incoming_;
    bool discarding_ = false;
};

} // namespace corvane::bridgesim
