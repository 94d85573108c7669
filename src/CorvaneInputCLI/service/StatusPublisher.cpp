#include "CorvaneInputCLI/service/StatusPublisher.h"

#include "CorvaneInput/platform/Platform.h"

namespace corvane {

namespace {

constexpr std::uint64_t retryInterval = 1000000;

} // namespace

void StatusPublisher::publish(const HelperStatus& status) {
    if (published_ == status) return;
    const std::uint64_t now = platform::uptimeMicroseconds();
    if (unwritten_ == status && now < retryAt_) return;
    if (status.write(HelperStatus::url())) {
        published_ = status;
        unwritten_.reset();
    } else {
        unwritten_ = status;
        retryAt_ = now + retryInterval;
    }
}

void StatusPublisher::republish() {
    if (auto last = published_) {
        published_.reset();
        unwritten_.reset();
        publish(*last);
    }
}

void StatusPublisher::forget() {
    published_.reset();
    unwritten_.reset();
}

} // namespace corvane
