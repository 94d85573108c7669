#pragma once
// The driver's own counters (selector 2's status block), their JSON and summary forms, and
// the two self-tests that judge the driver by them.
#include "CorvaneInput/driver/DriverConnection.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct DriverStatus {
    struct Device {
        bool present = false;
        std::uint64_t accepted = 0;
        std::uint64_t refused = 0;
        std::uint64_t undelivered = 0;
        std::uint64_t watchdogReleases = 0;
        std::uint64_t lastReleaseMS = 0;
        bool operator==(const Device&) const = default;
    };

    static constexpr std::size_t blockWords = 14;
    static constexpr std::size_t blockBytes = blockWords * 8;

    std::uint64_t build = 0;
    Device trackpad;
    Device mouse;
    bool operator==(const DriverStatus&) const = default;

    // None unless exactly 14 words with word 0 equal to 1.
    static std::optional<DriverStatus> parse(std::span<const std::uint64_t> words);
    // Opens its own connection, reads, closes. Throws NativeDeviceError.
    static DriverStatus read();
    // "Driver build 7. Trackpad: 101 frames, 0 refused, 1 watchdog release. Mouse: ..."
    std::string summary() const;
    // One line, keys sorted, no whitespace, every number in full.
    std::string json() const;
    // Reads the JSON form back; every key is required. Throws Error when it does not fit.
    static DriverStatus fromJson(std::string_view text);
};

// The driver self-tests. Each returns the problems found, in their fixed order; an empty
// list means the driver behaved. Failures to talk to the driver throw NativeDeviceError.
namespace DriverCheck {
using Problems = std::vector<std::string>;

constexpr int watchdogFrames = 100;
constexpr std::uint64_t framePauseMicros = 10000;
constexpr std::uint64_t silenceMicros = 1000000;
constexpr std::uint64_t releaseMinMS = 500;
constexpr std::uint64_t releaseMaxMS = 750;

Problems neutral(bool mouse);
Problems watchdog(bool mouse);
std::vector<std::uint8_t> restingTouch(bool mouse, std::uint64_t index);
Problems verdict(const DriverStatus::Device& before, const DriverStatus::Device& after, std::uint64_t sent);
} // namespace DriverCheck

} // namespace corvane
