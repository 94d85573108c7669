#include "CorvaneInput/PointerFrame.h"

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
        ids.add(contact[8] & 0x0F, at + 8);
        held = held || (contact[4] | contact[5] | contact[6] | contact[7]) != 0;
    }
    return PointerFrame{held};
}

PointerFrame PointerFrame::mouse(std::span<const std::uint8_t> payload) {
    if (!multitouchLengthFits(PointerDevice::mouse, payload.size()))
        throw InputDecodeError(InputDecodeError::Case::invalidLength, payload.size());
    bool held = (payload[0] & 0x03) != 0;
    // A plain report is shorter than the header, so it has no contacts.
    ContactIds ids;
    for (std::size_t at = mouseHeader; at < payload.size(); at += mouseContact) {
        const auto contact = payload.subspan(at, mouseContact);
        ids.add(((contact[6] & 0x03u) << 2) | (contact[5] >> 6), at + 5);
        held = held || contact[7] >= 0x10;
    }
    return PointerFrame{held};
}

} // namespace corvane
