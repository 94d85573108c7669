#pragma once
// Scripts of reports the simulated devices send: the built-in gestures and recorded traces.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvane::bridgesim {

constexpr std::uint8_t trackpadKind = 2;
constexpr std::uint8_t mouseKind = 3;
constexpr std::uint8_t trackpadReportId = 0x31;
constexpr std::uint8_t mouseReportId = 0x12;

// One report or release, `delay` µs after the step before it (or after the script starts).
struct Step {
    std::uint64_t delay = 0;
    std::uint8_t kind = trackpadKind;
    bool release = false;
    std::uint8_t id = 0;
    std::vector<std::uint8_t> bytes;
};

struct Script {
    std::string name;
    std::vector<Step> steps;
};

// A finger on the trackpad, in surface units from the centre (-4096 to 4095; y grows downwards).
struct TrackpadContact {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint8_t id = 0;     // 0 to 15
    bool touching = false;
    std::uint8_t phase = 2;  // 1 touch began, 2 touching, 3 lifted
};

// A finger on the mouse's touch surface.
struct MouseContact {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint8_t id = 0;  // 0 to 15
    bool touching = false;
};

std::vector<std::uint8_t> trackpadPayload(bool button, std::uint16_t frame, std::span<const TrackpadContact> contacts);
// The plain 7-byte mouse report: buttons and relative motion.
std::vector<std::uint8_t> mousePayload(std::uint8_t buttons, std::int16_t dx, std::int16_t dy);
// The 13-byte header form with contacts on the touch surface.
std::vector<std::uint8_t> mouseTouchPayload(std::uint8_t buttons, std::int16_t dx, std::int16_t dy,
                                            std::uint16_t frame, std::span<const MouseContact> contacts);

// finger, scroll, click, mouse, mouse-click, mouse-swipe.
const std::vector<std::string>& gestureNames();
// `rate` in reports per second (0: the device's own), `duration` in seconds. Every gesture
// starts and ends with a report holding nothing and ends with a release record. Throws
// std::invalid_argument for an unknown name.
Script makeGesture(const std::string& name, double rate, double duration);

// One line per step: "DELAY_US KIND ID HEX" or "DELAY_US KIND release"; KIND is 2, 3,
// trackpad or mouse; '#' starts a comment. Throws std::runtime_error naming the line.
Script loadTrace(const std::string& path);
Script parseTrace(const std::string& name, const std::string& text);

} // namespace corvane::bridgesim
