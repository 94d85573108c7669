#include "CorvaneInput/stream/PointerFrame.h"

#include <charconv>

namespace corvane {

namespace {

constexpr std::uint8_t noFrameReportId = 0x90;

constexpr std::size_t trackpadHeader = 3;
constexpr std::size_t trackpadContact = 9;
constexpr std::size_t mouseHeader = 13;
constexpr std::size_t mouseContact = 8;

const char* decodeText(InputDecodeError::Case which) {
    switch (which) {
    case InputDecodeError::Case::unsupportedReport: return "unsupported report";
    case InputDecodeError::Case::invalidLength: return "invalid length";
    case InputDecodeError::Case::duplicateContact: return "duplicate contact";
    }
    return "invalid report";
}

// Identifiers are 4 bits wide, so one bit per identifier remembers those already seen.
class ContactIds {
public:
    // `at` is the offset of the identifier's byte, for the error.
    void add(unsigned id, std::size_t at) {
        const auto bit = static_cast<std::uint16_t>(1u << id);
        if (seen_ & bit) throw InputDecodeError(InputDecodeError::Case::duplicateContact, at);
        seen_ |= bit;
    }

private:
    std::uint16_t seen_ = 0;
};

// The fields of one contact that the rules read, shared with the description.
unsigned trackpadId(std::span<const std::uint8_t> c) { return c[8] & 0x0Fu; }
bool trackpadTouching(std::span<const std::uint8_t> c) { return (c[4] | c[5] | c[6] | c[7]) != 0; }
unsigned mouseId(std::span<const std::uint8_t> c) { return ((c[6] & 0x03u) << 2) | (c[5] >> 6); }
bool mouseTouching(std::span<const std::uint8_t> c) { return c[7] >= 0x10; }

// A trackpad contact's position: x and y, 13 bits each and signed, in surface units from the
// centre, packed into its first four bytes as one little-endian word.
std::int32_t signed13(std::uint32_t bits) {
    return static_cast<std::int32_t>(bits & 0x1FFF) - static_cast<std::int32_t>(bits & 0x1000) * 2;
}

void appendNumber(std::string& text, std::int32_t value) {
    char digits[12];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, end);
}

void appendContact(std::string& text, unsigned id, const std::int32_t* position, bool touching) {
    text += ", contact ";
    appendNumber(text, static_cast<std::int32_t>(id));
    if (position) {
        text += " at (";
        appendNumber(text, position[0]);
        text += ", ";
        appendNumber(text, position[1]);
        text += ')';
    }
    text += touching ? " touching" : " lifted";
}

} // namespace

const char* pointerDeviceName(PointerDevice device) {
    return device == PointerDevice::mouse ? "mouse" : "trackpad";
}

InputDecodeError::InputDecodeError(Case which, std::size_t value)
    : Error(decodeText(which)), which_(which), value_(value) {}

std::optional<PointerFrame> PointerFrame::check(PointerDevice device, std::uint8_t reportId,
                                                std::span<const std::uint8_t> payload) {
    if (reportId == noFrameReportId) return std::nullopt;
    // A value outside the enumeration is no device, and no report ID is its own.
    if (pointerDeviceFromRaw(static_cast<std::uint8_t>(device)) != device || reportId != multitouchReportId(device))
        throw InputDecodeError(InputDecodeError::Case::unsupportedReport, reportId);
    return device == PointerDevice::mouse ? mouse(payload) : trackpad(payload);
}

PointerFrame PointerFrame::trackpad(std::span<const std::uint8_t> payload) {
    if (!multitouchLengthFits(PointerDevice::trackpad, payload.size()))
        throw InputDecodeError(InputDecodeError::Case::invalidLength, payload.size());
    bool held = payload[0] & 0x01;
    ContactIds ids;
    for (std::size_t at = trackpadHeader; at < payload.size(); at += trackpadContact) {
        const auto contact = payload.subspan(at, trackpadContact);
        ids.add(trackpadId(contact), at + 8);
        held = held || trackpadTouching(contact);
    }
    return PointerFrame(PointerDevice::trackpad, held, payload);
}

PointerFrame PointerFrame::mouse(std::span<const std::uint8_t> payload) {
    if (!multitouchLengthFits(PointerDevice::mouse, payload.size()))
        throw InputDecodeError(InputDecodeError::Case::invalidLength, payload.size());
    bool held = (payload[0] & 0x03) != 0;
    // A plain report is shorter than the header, so it has no contacts.
    ContactIds ids;
    for (std::size_t at = mouseHeader; at < payload.size(); at += mouseContact) {
        const auto contact = payload.subspan(at, mouseContact);
        ids.add(mouseId(contact), at + 5);
        held = held || mouseTouching(contact);
    }
    return PointerFrame(PointerDevice::mouse, held, payload);
}

std::string PointerFrame::describe(PointerDevice device, std::uint8_t reportId, std::span<const std::uint8_t> payload) {
    std::string text;
    if (reportId != multitouchReportId(device) || !multitouchLengthFits(device, payload.size())) return text;
    text.reserve(32 + payload.size() * 4);
    if (device == PointerDevice::trackpad) {
        text += payload[0] & 0x01 ? "button down" : "button up";
        for (std::size_t at = trackpadHeader; at < payload.size(); at += trackpadContact) {
            const auto c = payload.subspan(at, trackpadContact);
            const std::uint32_t word = c[0] | c[1] << 8 | c[2] << 16 | static_cast<std::uint32_t>(c[3]) << 24;
            const std::int32_t position[2] = {signed13(word), signed13(word >> 13)};
            appendContact(text, trackpadId(c), position, trackpadTouching(c));
        }
        if (payload.size() == trackpadHeader) text += ", no contacts";
    } else {
        static constexpr const char* buttons[] = {"buttons none", "button 1", "button 2", "buttons 1 and 2"};
        text += buttons[payload[0] & 0x03];
        for (std::size_t at = mouseHeader; at < payload.size(); at += mouseContact) {
            const auto c = payload.subspan(at, mouseContact);
            appendContact(text, mouseId(c), nullptr, mouseTouching(c));
        }
        // The plain report has no contact fields at all; the header alone has room for them.
        if (payload.size() == mouseHeader) text += ", no contacts";
    }
    return text;
}

} // namespace corvane
