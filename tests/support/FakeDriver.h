#pragma once
// A driver behind the fake registry that keeps live counters: selector 2 answers them as a
// status block, and every command on selector 0 or 1 goes through `onCommand`.
#include "CorvaneInput/driver/DriverStatus.h"
#include "support/FakeRegistry.h"

#include <cstring>
#include <functional>
#include <vector>

namespace corvane::testing {

inline std::vector<std::uint64_t> statusWords(const DriverStatus& status, std::uint64_t version = 1) {
    std::vector<std::uint64_t> words{version, status.build};
    for (const auto* d : {&status.trackpad, &status.mouse})
        words.insert(words.end(), {std::uint64_t{d->present}, d->accepted, d->refused, d->undelivered,
                                   d->watchdogReleases, d->lastReleaseMS});
    return words;
}

inline std::vector<std::uint8_t> statusBlock(const DriverStatus& status, std::uint64_t version = 1) {
    auto words = statusWords(status, version);
    std::vector<std::uint8_t> bytes(words.size() * 8);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

class FakeDriver {
public:
    FakeRegistry registry;
    DriverStatus state;
    // Called for each command before it is answered; by default the device counts it as accepted.
    std::function<iokit::IOReturn(DriverStatus&, const RecordedCall&)> onCommand = [](DriverStatus& s,
                                                                                       const RecordedCall& call) {
        ++(call.selector == 1 ? s.mouse : s.trackpad).accepted;
        return iokit::kIOReturnSuccess;
    };
    // Called before each status read, e.g. to let a watchdog fire.
    std::function<iokit::IOReturn(DriverStatus&)> onStatus = [](DriverStatus&) { return iokit::kIOReturnSuccess; };

    FakeDriver() {
        registry.publishDriver();
        state.build = 7;
        state.trackpad.present = true;
        state.mouse.present = true;
        registry.onCall = [this](const RecordedCall& call, std::vector<std::uint8_t>& output) {
            if (call.selector != 2) return onCommand(state, call);
            iokit::IOReturn result = onStatus(state);
            if (result == iokit::kIOReturnSuccess) output = statusBlock(state);
            return result;
        };
    }
    FakeDriver(const FakeDriver&) = delete;
    FakeDriver& operator=(const FakeDriver&) = delete;

    std::vector<std::uint32_t> selectors() const {
        std::vector<std::uint32_t> result;
        for (const auto& call : registry.calls) result.push_back(call.selector);
        return result;
    }
};

} // namespace corvane::testing
