#pragma once
// What the end-to-end tests ask the stand-ins: the virtual driver's own view (sim.state) and
// the helper's status file as the setup app reads it, each polled until it says what a test
// waits for.
#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/VirtualDriver.h"

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace corvane::testing {

inline const std::string helperProgram = CORVANE_BINARY_DIR "/CorvaneInput";

inline nlohmann::json driverState(VirtualDriver& driver) { return driver.state(); }

inline bool held(const nlohmann::json& state, const char* device) { return state[device]["held"].get<bool>(); }
inline bool bothHeld(const nlohmann::json& state) { return held(state, "trackpad") && held(state, "mouse"); }
inline bool nothingHeld(const nlohmann::json& state) { return !held(state, "trackpad") && !held(state, "mouse"); }

// Reads the driver's state every 20 ms until `predicate` accepts it; the last state read,
// and whether it was accepted.
inline std::pair<bool, nlohmann::json> waitForDriver(VirtualDriver& driver,
                                                     const std::function<bool(const nlohmann::json&)>& predicate,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        nlohmann::json state = driverState(driver);
        if (predicate(state)) return {true, state};
        if (std::chrono::steady_clock::now() >= deadline) return {false, state};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The status file as the setup app reads it, until `predicate` accepts it.
inline std::optional<HelperStatus> waitForStatus(const std::function<bool(const HelperStatus&)>& predicate,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto status = HelperStatus::read(HelperStatus::url());
        if (status && predicate(*status)) return status;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline auto runningOn(const std::string& port) {
    return [port](const HelperStatus& s) { return s.state == HelperStatus::State::running && s.port == port; };
}

// The live status as JSON, for failure messages.
inline std::string lastStatus() {
    auto status = HelperStatus::read(HelperStatus::url());
    return status ? status->toJson() : "no live status";
}

} // namespace corvane::testing
