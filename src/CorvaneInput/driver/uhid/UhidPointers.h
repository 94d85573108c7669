#pragma once
// The virtual trackpad and mouse as the kernel's own devices (Linux): uhid devices with the
// Bluetooth identities of the Magic Trackpad 2 and the Magic Mouse 2, which the kernel's
// hid-magicmouse binds and decodes. The bridge's reports are those devices' reports already.
#include "CorvaneInput/driver/PointerEndpoint.h"
#include "CorvaneInput/driver/uhid/UhidDevice.h"

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace corvane {

// What the two share: a uhid device with Apple's Bluetooth vendor id, bound by hid-magicmouse.
class UhidPointer : public PointerEndpoint {
public:
    static constexpr std::uint32_t vendorId = 0x004C;

    bool kernelDriven() const override { return true; }
    // The kernel asks for reports (GET_REPORT, SET_REPORT) at any time, not only between ours.
    int requestDescriptor() const override { return device_.fd(); }
    void serve() override { device_.answer(); }
    const UhidDevice& device() const { return device_; }

protected:
    // Throws UhidError. `fd` and `sysfs` as for UhidDevice.
    UhidPointer(const char* name, const char* role, std::uint32_t product, int fd, std::string sysfs);
    // The last neutral report of a device that goes away; nothing is left to report a failure to.
    void letGoQuietly() noexcept;

    UhidDevice device_;
};

class UhidTrackpad : public UhidPointer {
public:
    static constexpr std::uint32_t productId = 0x0265;

    explicit UhidTrackpad(int fd = -1, std::string sysfs = "/sys");
    ~UhidTrackpad() override { letGoQuietly(); }
    void send(const PointerFrame& frame) override;
    void reset() override;

private:
    std::array<std::uint8_t, 3> neutralHeader_{};
};

class UhidMouse : public UhidPointer {
public:
    static constexpr std::uint32_t productId = 0x0269;

    explicit UhidMouse(int fd = -1, std::string sysfs = "/sys");
    ~UhidMouse() override { letGoQuietly(); }
    void send(const PointerFrame& frame) override;
    // The kernel releases a mouse contact only when it is listed as lifted, so each contact it
    // still holds down is listed lifted before the report without contacts.
    void reset() override;

private:
    std::vector<std::uint8_t> header_;
    // The contacts last listed touching and not listed lifted since, by identifier.
    std::map<std::uint8_t, std::vector<std::uint8_t>> down_;
};

} // namespace corvane
