#pragma once
// The trackpad's and the mouse's multitouch reports as the virtual devices take them: a header
// and up to fifteen contacts, each contact with a 4-bit identifier and a touching state.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace corvane::layout {

enum class Device { trackpad, mouse };

// The raw `kind` of input records: 2 trackpad, 3 mouse; nothing for any other value.
std::optional<Device> deviceOfKind(std::uint8_t kind);
// The device's multitouch report: 0x31 trackpad, 0x12 mouse.
std::uint8_t multitouchReport(Device device);
// A report that carries no pointer frame, for either device; its payload is two bytes.
constexpr std::uint8_t noFrameReport = 0x90;
constexpr std::size_t maxContacts = 15;

enum class Fault {
    badLength,        // not the device's header plus a whole number of contacts, up to fifteen
    repeatedContact,  // two contacts of the report carry one identifier
};
const char* faultText(Fault fault);

struct Reading {
    std::optional<Fault> fault;
    bool held = false;  // a button pressed or a contact touching
    std::size_t contacts = 0;
};

// Whether a multitouch payload of this length is the device's header and whole contacts.
bool lengthFits(Device device, std::size_t length);
// Reads a multitouch payload (the bytes after the report ID) by the device's layout.
Reading read(Device device, std::span<const std::uint8_t> payload);

} // namespace corvane::layout
