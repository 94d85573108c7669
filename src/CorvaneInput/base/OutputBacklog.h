#pragma once
// Bytes on their way to a descriptor that may not take them now: a console, a relay client, a
// pipe whose reader pauses. The backlog is bounded: bytes are queued whole or refused whole,
// and the owner counts what was refused. It knows no descriptor kind; the owner hands it the
// function that writes, which fails with EAGAIN, EWOULDBLOCK or EINTR when the descriptor
// cannot take more now.
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace corvane {

class OutputBacklog {
public:
    // At most `capacity` bytes wait. A `largestWrite` other than 0 bounds each write (PIPE_BUF
    // for a pipe, where a write that small is never split, nor waited for once poll said
    // writable); such a write ends after the last LF that fits, when one does, so that another
    // writer of the same pipe cannot cut into a line.
    explicit OutputBacklog(std::size_t capacity, std::size_t largestWrite = 0)
        : capacity_(capacity), largestWrite_(largestWrite) {}

    // Queues `bytes` whole; false, queueing nothing, when they do not fit.
    bool push(std::string_view bytes);
    // Queues `line` and a LF after it, whole or not at all.
    bool pushLine(std::string_view line);

    // Writes with `write(const char*, std::size_t)` (a byte count, or -1 and errno) until
    // everything is out or the descriptor cannot take more now. 0, or the error of a write
    // that failed otherwise; what that write did not take stays queued.
    template <class Write>
    int flush(Write&& write) {
        while (start_ < bytes_.size()) {
            const std::size_t size = nextWrite();
            const ssize_t count = write(bytes_.data() + start_, size);
            if (count > 0) {
                start_ += static_cast<std::size_t>(count);
                continue;
            }
            const int error = count < 0 ? errno : 0;
            if (count == 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINTR) break;
            compact();
            return error;
        }
        compact();
        return 0;
    }

    bool empty() const { return start_ == bytes_.size(); }
    // The bytes still queued.
    std::string_view waiting() const { return std::string_view(bytes_).substr(start_); }
    std::size_t size() const { return bytes_.size() - start_; }
    std::size_t capacity() const { return capacity_; }
    void clear();

private:
    // The bytes the next write offers.
    std::size_t nextWrite() const;
    // Moves what is left to the front of the storage, which then never grows past capacity.
    void compact();

    std::size_t capacity_;
    std::size_t largestWrite_;
    std::string bytes_;
    std::size_t start_ = 0;  // bytes_ before this are written
};

} // namespace corvane
