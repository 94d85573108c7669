#include "CorvaneInputCLI/output/LoopOutputs.h"

#include "CorvaneInput/platform/StopRequest.h"

#include <algorithm>
#include <cerrno>

namespace corvane::loopOutputs {

namespace {

// Never destroyed: outputs with static storage may leave the set after any destructor ran.
std::vector<LoopOutput*>& outputs() {
    static auto* all = new std::vector<LoopOutput*>;
    return *all;
}

// Whether `fd` was polled and answered that it cannot take anything yet.
bool answeredNotReady(std::span<const pollfd> polled, int fd) {
    auto entry = std::find_if(polled.begin(), polled.end(), [fd](const pollfd& p) { return p.fd == fd; });
    return entry != polled.end() && entry->revents == 0;
}

// Polls the outputs `pick` lets in and flushes them until none has bytes waiting or the grace
// is over.
template <class Pick>
bool finishSome(std::chrono::milliseconds grace, Pick pick) {
    // After a stop the grace is what is left of the ending's one deadline.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::nanoseconds(endingGrace(static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count())));
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        for (LoopOutput* output : outputs())
            if (pick(*output) && output->waitingDescriptor() >= 0) fds.push_back({output->waitingDescriptor(), POLLOUT, 0});
        if (fds.empty()) return true;
        // Once the time is up, what the readers take at once still goes out, in one last pass.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const bool last = left.count() <= 0;
        if (poll(fds.data(), static_cast<nfds_t>(fds.size()), last ? 0 : static_cast<int>(left.count())) < 0 &&
            errno != EINTR)
            return false;
        // Index by index: a flush may say something, and a standard stream may join the set.
        for (std::size_t i = 0; i < outputs().size(); ++i) {
            LoopOutput& output = *outputs()[i];
            if (pick(output) && output.waitingDescriptor() >= 0 && !answeredNotReady(fds, output.waitingDescriptor()))
                output.flush();
        }
        if (last)
            return std::none_of(outputs().begin(), outputs().end(),
                                [&](LoopOutput* output) { return pick(*output) && output->waitingDescriptor() >= 0; });
    }
}

} // namespace

void add(LoopOutput& output) {
    if (std::find(outputs().begin(), outputs().end(), &output) == outputs().end()) outputs().push_back(&output);
}

void remove(LoopOutput& output) { std::erase(outputs(), &output); }

void addPollFds(std::vector<pollfd>& fds) {
    for (LoopOutput* output : outputs())
        if (const int fd = output->waitingDescriptor(); fd >= 0) fds.push_back({fd, POLLOUT, 0});
}

void flush(std::span<const pollfd> polled) {
    for (std::size_t i = 0; i < outputs().size(); ++i) {
        LoopOutput& output = *outputs()[i];
        if (const int fd = output.waitingDescriptor(); fd >= 0 && !answeredNotReady(polled, fd)) output.flush();
    }
}

bool crowded() {
    return std::any_of(outputs().begin(), outputs().end(), [](const LoopOutput* output) { return output->crowded(); });
}

bool finish(std::chrono::milliseconds grace) {
    return finishSome(grace, [](const LoopOutput&) { return true; });
}

bool finish(LoopOutput& output, std::chrono::milliseconds grace) {
    return finishSome(grace, [&output](const LoopOutput& candidate) { return &candidate == &output; });
}

} // namespace corvane::loopOutputs
