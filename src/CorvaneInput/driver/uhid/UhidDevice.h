#pragma once
// One HID device presented to the kernel through /dev/uhid: created with a Bluetooth identity
// and a report descriptor, the kernel's report requests answered, each input report sent as one
// event, destroyed with the object. Linux only.
#include "CorvaneInput/base/Error.h"

#include <cstdint>
#include <span>
#include <string>

struct uhid_event;

namespace corvane {

// A uhid device that cannot be made, bound or fed.
class UhidError : public Error {
public:
    using Error::Error;
};

struct UhidIdentity {
    const char* name;  // as input tools show it
    const char* role;  // "trackpad" or "mouse"
    std::uint32_t vendor;
    std::uint32_t product;
    std::span<const std::uint8_t> descriptor;
};

class UhidDevice {
public:
    static constexpr const char* devicePath = "/dev/uhid";
    static constexpr const char* udevRule = "70-corvane-input.rules";
    // The kernel's driver of Apple's multitouch devices, by its module's name in sysfs.
    static constexpr const char* driverModule = "hid_magicmouse";

    // Creates the device on `fd` (taken; /dev/uhid when negative) and waits up to `bindWait`
    // seconds for hid-magicmouse to bind it, answering the kernel meanwhile. `sysfs` is where
    // the binding is read. Throws UhidError.
    UhidDevice(const UhidIdentity& identity, double bindWait, int fd = -1, std::string sysfs = "/sys");
    ~UhidDevice();
    UhidDevice(const UhidDevice&) = delete;
    UhidDevice& operator=(const UhidDevice&) = delete;

    // The report `reportId` + `payload` as one input event. Throws UhidError.
    void input(std::uint8_t reportId, std::span<const std::uint8_t> payload);
    // Answers what the kernel has asked, without waiting.
    void answer();
    // Where the kernel's requests arrive.
    int fd() const { return fd_; }
    // The unique id (HID_UNIQ) the next device of `role` this process makes will carry.
    static std::string nextUnique(const std::string& role);
    // The unique id the device carries, by which its sysfs entry is found.
    const std::string& unique() const { return unique_; }
    // The HID bus name of the device in sysfs (for example "0005:004C:0265.0003"), once bound.
    const std::string& busName() const { return busName_; }

private:
    void destroy();
    void write(const uhid_event& event, const char* what);
    void handle(const uhid_event& event);
    bool boundToDriver();

    int fd_;
    std::string role_;
    std::string unique_;
    std::string sysfs_;
    std::string busName_;
};

} // namespace corvane
