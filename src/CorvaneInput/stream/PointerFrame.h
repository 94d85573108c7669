#pragma once
// Validation of the trackpad and mouse HID reports before they reach the virtual devices.
#include "CorvaneInput/base/Error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvane {

// The kind of pointing device; the raw value is the `kind` of input records.
enum class PointerDevice : std::uint8_t { trackpad = 2, mouse = 3 };

// Nothing for any raw value other than 2 and 3. Inline, with the two below: every parsed
// report line asks them.
inline std::optional<PointerDevice> pointerDeviceFromRaw(std::uint8_t raw) {
    if (raw == 2 || raw == 3) return static_cast<PointerDevice>(raw);
    return std::nullopt;
}
// "trackpad" or "mouse".
const char* pointerDeviceName(PointerDevice device);
// The device's multitouch report ID: 0x31 trackpad, 0x12 mouse.
inline std::uint8_t multitouchReportId(PointerDevice device) { return device == PointerDevice::mouse ? 0x12 : 0x31; }
// Whether a multitouch payload of this length is the device's header plus a whole number of
// contacts: 3 + 9n bytes for the trackpad, 7 or 13 + 8n bytes for the mouse (n from 0 to 15).
inline bool multitouchLengthFits(PointerDevice device, std::size_t length) {
    constexpr std::size_t maxContacts = 15;
    const auto headerPlusContacts = [&](std::size_t header, std::size_t contact) {
        return length >= header && length <= header + maxContacts * contact && (length - header) % contact == 0;
    };
    switch (device) {
    case PointerDevice::trackpad: return headerPlusContacts(3, 9);
    case PointerDevice::mouse: return length == 7 || headerPlusContacts(13, 8);
    }
    return false;
}

class InputDecodeError : public Error {
public:
    enum class Case { unsupportedReport, invalidLength, duplicateContact };
    // `value` says where the rule tripped, for a trace: the report ID (unsupportedReport), the
    // payload's length (invalidLength), the offset of the repeated identifier's byte
    // (duplicateContact).
    explicit InputDecodeError(Case which, std::size_t value = 0);
    Case which() const { return which_; }
    std::size_t value() const { return value_; }

private:
    Case which_;
    std::size_t value_;
};

// A report that passed its device's checks, and what it tells: whether anything is held. Only
// the checks make one, so whoever takes a frame (the virtual devices) need not check it again.
// It views the payload it was checked on, which must outlive it; making one allocates nothing.
class PointerFrame {
public:
    // A trackpad's header and fifteen contacts; the mouse's longest report is shorter.
    static constexpr std::size_t longestPayload = 3 + 15 * 9;

    // Report ID 0x90 gives nothing (a valid report without a frame); any other ID must be
    // the device's multitouch report. Throws InputDecodeError.
    static std::optional<PointerFrame> check(PointerDevice device, std::uint8_t reportId,
                                             std::span<const std::uint8_t> payload);
    // The device's payload rules alone, for its multitouch report.
    static PointerFrame trackpad(std::span<const std::uint8_t> payload);
    static PointerFrame mouse(std::span<const std::uint8_t> payload);

    PointerDevice device() const { return device_; }
    bool held() const { return held_; }
    std::span<const std::uint8_t> payload() const { return payload_; }

    // A report that passed `check`, in words, for a trace: the trackpad's button and each
    // contact's identifier, position and whether it touches; the mouse's buttons and each
    // contact's identifier and whether it touches. Empty for a report without a frame.
    static std::string describe(PointerDevice device, std::uint8_t reportId, std::span<const std::uint8_t> payload);

private:
    PointerFrame(PointerDevice device, bool held, std::span<const std::uint8_t> payload)
        : device_(device), held_(held), payload_(payload) {}

    PointerDevice device_;
    bool held_;
    std::span<const std::uint8_t> payload_;
};

} // namespace corvane
