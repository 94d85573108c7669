#pragma once
// The outputs whose bytes wait for their reader: standard output and error when they are not a
// file, and traces or recordings on a FIFO or a device. Each one writes what it can at once and
// keeps the rest in a bounded backlog; the loop, the helper's one thread, polls their
// descriptors with its own and flushes them between its other work. Nothing here waits, but
// `finish`, and that only for the grace it is given.
#include <chrono>
#include <poll.h>
#include <span>
#include <vector>

namespace corvane {

class LoopOutput {
public:
    // The descriptor to poll for POLLOUT while bytes wait for it; -1 while none do.
    virtual int waitingDescriptor() const = 0;
    // Writes what the descriptor takes now, without waiting.
    virtual void flush() = 0;
    // Whether more than half of its backlog waits: a writer that may wait waits from here on,
    // so that what it writes next still fits.
    virtual bool crowded() const = 0;

protected:
    ~LoopOutput() = default;
};

namespace loopOutputs {

// An output joins the set for its lifetime.
void add(LoopOutput& output);
void remove(LoopOutput& output);

// Appends a POLLOUT entry for each output that has bytes waiting.
void addPollFds(std::vector<pollfd>& fds);
// Flushes every output with bytes waiting, except those `polled` (what a poll of entries from
// addPollFds answered) says cannot take any now.
void flush(std::span<const pollfd> polled = {});
// Whether any output is crowded.
bool crowded();
// Polls and flushes until nothing waits or `grace` is over; whether nothing waits. A mode calls
// it at its end, so that a reader that paused delays the end by the grace at most.
bool finish(std::chrono::milliseconds grace);
// The same for one output.
bool finish(LoopOutput& output, std::chrono::milliseconds grace);

} // namespace loopOutputs

} // namespace corvane
