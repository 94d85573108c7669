#include "CorvaneInput/platform/StopRequest.h"

#include <atomic>

namespace corvane {

namespace {
std::atomic<StopCheck> installed{nullptr};
}

void setStopCheck(StopCheck check) { installed.store(check); }

bool stopRequested() {
    StopCheck check = installed.load();
    return check != nullptr && check();
}

} // namespace corvane
