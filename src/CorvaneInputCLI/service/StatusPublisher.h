#pragma once
// The service's status file: a status is written only when it differs from the one the file
// holds, and a failed write is tried again with a later call, at most once a second, until it
// goes through. Only a status that was written counts as published.
#include "CorvaneInput/coordination/HelperStatus.h"

#include <cstdint>
#include <optional>

namespace corvane {

class StatusPublisher {
public:
    void publish(const HelperStatus& status);
    // The status the file holds, as far as this process knows.
    const std::optional<HelperStatus>& published() const { return published_; }
    // The file is gone with its directory: the last status is written again at once.
    void republish();
    // The directory is another service's: nothing here counts as published any more.
    void forget();

private:
    std::optional<HelperStatus> published_;
    std::optional<HelperStatus> unwritten_;
    std::uint64_t retryAt_ = 0;
};

} // namespace corvane
