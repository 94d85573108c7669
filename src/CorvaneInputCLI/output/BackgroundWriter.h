#pragma once
// Writes to descriptors that can stall, a pipe or terminal whose reader stops reading (a paused
// pager, Ctrl-S, a stalled SSH session), without ever stalling the helper's loop. A poll that
// says "writable" promises room for a byte, not for a line, and O_NONBLOCK cannot be set on an
// open file the helper shares with other processes; so the loop only queues, and a thread of
// this writer's own does the writing, the one thread of the helper. The queue is bounded in
// bytes: what does not fit is refused whole and the caller counts it as dropped. At the end the
// writer is given a short time to drain and is then left behind, never waited for without end.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class BackgroundWriter {
public:
    explicit BackgroundWriter(std::size_t capacity);
    // Lets the thread go without waiting: it ends after the write it is in, if that ever returns.
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Queues `bytes` for `fd` whole, or refuses them whole when the queue has no room for them.
    bool push(int fd, std::string bytes);
    // Waits at most `grace` for everything queued to go out; whether it did.
    bool drain(std::chrono::milliseconds grace);
    // The error of the first write that failed, 0 while none has.
    int failure() const;
    // Closes `fd` once the thread is done with it: after its last write, or at its end.
    void adopt(int fd);

    // Writes all of `bytes` to `fd`, going on after short writes; 0, or the error that stopped
    // it. A descriptor made non-blocking is waited for in slices until `leaving` says to stop.
    static int writeWhole(int fd, std::string_view bytes, const std::atomic<bool>* leaving = nullptr);

    // The number of LF-ended lines in `bytes`, at least one: what a refused push drops.
    static std::uint64_t lines(std::string_view bytes);

    // The queue and the thread's state, which the thread keeps alive for as long as it runs.
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace corvane
