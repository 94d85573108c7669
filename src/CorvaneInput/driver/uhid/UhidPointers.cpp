#include "CorvaneInput/driver/uhid/UhidPointers.h"

namespace corvane {

namespace {

// A plain mouse (three buttons, relative x and y) on report 1, which the bridge never sends:
// the driver only needs an input device to set up, and takes the multitouch reports itself.
constexpr std::uint8_t plainDescriptor[] = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x01, 0x09, 0x01, 0xA1, 0x00,  // pointer, report 1
    0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03,  // buttons 1-3
    0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x03,              // and padding
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08,  // x and y
    0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0,
};

// The time the Mac's multitouch driver is given to attach below the virtual trackpad. The
// mouse gets the same: without hid-magicmouse it has no driver that reads its reports at all.
constexpr double bindWait = 3.0;

constexpr std::size_t mouseHeader = 13;
constexpr std::size_t mouseShortReport = 7;
constexpr std::size_t mouseContact = 8;

} // namespace

UhidPointer::UhidPointer(const char* name, const char* role, std::uint32_t product, int fd, std::string sysfs)
    : device_({name, role, vendorId, product, plainDescriptor}, bindWait, fd, std::move(sysfs)) {}

void UhidPointer::letGoQuietly() noexcept {
    try {
        reset();
    } catch (...) {
    }
}

UhidTrackpad::UhidTrackpad(int fd, std::string sysfs)
    : UhidPointer("Corvane Virtual Trackpad", "trackpad", productId, fd, std::move(sysfs)) {}

void UhidTrackpad::send(const PointerFrame& frame) {
    const auto payload = frame.payload();
    device_.input(multitouchReportId(PointerDevice::trackpad), payload);
    // The next neutral frame keeps the time field, without the button and the low bits.
    neutralHeader_ = {static_cast<std::uint8_t>(payload[0] & 0xF8), payload[1], payload[2]};
}

void UhidTrackpad::reset() {
    // The header alone: the driver drops every slot the report does not list.
    const auto header = neutralHeader_;
    send(PointerFrame::trackpad(header));
}

UhidMouse::UhidMouse(int fd, std::string sysfs)
    : UhidPointer("Corvane Virtual Mouse", "mouse", productId, fd, std::move(sysfs)) {}

void UhidMouse::send(const PointerFrame& frame) {
    const auto payload = frame.payload();
    device_.input(multitouchReportId(PointerDevice::mouse), payload);
    header_.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(std::min(payload.size(), mouseHeader)));
    // The kernel keeps a contact down until it is listed with byte 7 below 0x10.
    for (std::size_t at = mouseHeader; at + mouseContact <= payload.size(); at += mouseContact) {
        const auto contact = payload.subspan(at, mouseContact);
        const auto id = static_cast<std::uint8_t>((contact[6] & 0x03) << 2 | contact[5] >> 6);
        if (contact[7] >= 0x10)
            down_[id].assign(contact.begin(), contact.end());
        else
            down_.erase(id);
    }
}

void UhidMouse::reset() {
    // No buttons and no motion; the rest of the header (the time) as last sent.
    std::vector<std::uint8_t> report = header_;
    report.resize(mouseHeader, 0);
    std::fill(report.begin(), report.begin() + 5, 0);
    if (!down_.empty()) {
        // Byte 7's high bits are the contact's state; below 0x10 it is lifted.
        for (const auto& [id, contact] : down_) {
            report.insert(report.end(), contact.begin(), contact.end());
            report.back() &= 0x0F;
        }
        send(PointerFrame::mouse(report));
    }
    report.resize(mouseShortReport);
    send(PointerFrame::mouse(report));
}

} // namespace corvane
