#include "ReportLayout.h"

#include <bitset>

namespace corvane::layout {

namespace {

// Where one device's report keeps what the layouts say: the header, then contacts of a fixed
// size. The mouse also sends a plain 7-byte report with no contacts at all.
struct Shape {
    std::size_t header;
    std::size_t contact;
    std::size_t plain;  // 0: none
    bool (*pressed)(std::uint8_t first);
    unsigned (*identifier)(std::span<const std::uint8_t> contact);
    bool (*touching)(std::span<const std::uint8_t> contact);
};

constexpr Shape trackpadShape{
    3, 9, 0,
    [](std::uint8_t first) { return (first & 0x01) != 0; },
    [](std::span<const std::uint8_t> c) { return unsigned{c[8]} & 0x0F; },
    [](std::span<const std::uint8_t> c) { return c[4] != 0 || c[5] != 0 || c[6] != 0 || c[7] != 0; },
};

constexpr Shape mouseShape{
    13, 8, 7,
    [](std::uint8_t first) { return (first & 0x03) != 0; },
    // Two bits on top of byte 5 and two at the bottom of byte 6, the latter the high ones.
    [](std::span<const std::uint8_t> c) { return (unsigned{c[6]} & 0x03) * 4 + (unsigned{c[5]} >> 6); },
    [](std::span<const std::uint8_t> c) { return (c[7] >> 4) != 0; },
};

const Shape& shapeOf(Device device) { return device == Device::trackpad ? trackpadShape : mouseShape; }

} // namespace

std::optional<Device> deviceOfKind(std::uint8_t kind) {
    switch (kind) {
    case 2: return Device::trackpad;
    case 3: return Device::mouse;
    default: return std::nullopt;
    }
}

std::uint8_t multitouchReport(Device device) { return device == Device::trackpad ? 0x31 : 0x12; }

const char* faultText(Fault fault) {
    switch (fault) {
    case Fault::badLength: return "its length is no header plus whole contacts";
    case Fault::repeatedContact: return "two contacts carry one identifier";
    }
    return "unreadable";
}

bool lengthFits(Device device, std::size_t length) {
    const Shape& shape = shapeOf(device);
    if (shape.plain != 0 && length == shape.plain) return true;
    return length >= shape.header && (length - shape.header) % shape.contact == 0 &&
           (length - shape.header) / shape.contact <= maxContacts;
}

Reading read(Device device, std::span<const std::uint8_t> payload) {
    const Shape& shape = shapeOf(device);
    Reading reading;
    if (!lengthFits(device, payload.size())) {
        reading.fault = Fault::badLength;
        return reading;
    }
    if (payload.size() < shape.header) {  // the mouse's plain report
        reading.held = shape.pressed(payload[0]);
        return reading;
    }
    bool held = shape.pressed(payload[0]);
    std::bitset<16> seen;
    for (auto rest = payload.subspan(shape.header); !rest.empty(); rest = rest.subspan(shape.contact)) {
        const auto contact = rest.first(shape.contact);
        const unsigned id = shape.identifier(contact);
        if (seen.test(id)) {
            reading.fault = Fault::repeatedContact;
            return reading;
        }
        seen.set(id);
        held = held || shape.touching(contact);
        ++reading.contacts;
    }
    reading.held = held;
    return reading;
}

} // namespace corvane::layout
