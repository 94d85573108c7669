#include "CorvaneInput/platform/StopRequest.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace corvane {

namespace {
std::atomic<StopCheck> installed{nullptr};
std::atomic<std::uint64_t> endingDeadline{0};  // 0 until the ending began

// Only lengths leave this unit, so the callers' clocks need not be this one.
std::uint64_t nowNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
}

void setStopCheck(StopCheck check) { installed.store(check); }

bool stopRequested() {
    StopCheck check = installed.load();
    return check != nullptr && check();
}

void beginEnding() {
    if (!stopRequested()) return;
    std::uint64_t unset = 0;
    (void)endingDeadline.compare_exchange_strong(unset, nowNanos() + endingBudgetNanos);
}

std::uint64_t endingGrace(std::uint64_t graceNanos) {
    const std::uint64_t deadline = endingDeadline.load();
    if (deadline == 0 || !stopRequested()) return graceNanos;
    const std::uint64_t now = nowNanos();
    return std::min(graceNanos, deadline > now ? deadline - now : 0);
}

} // namespace corvane
