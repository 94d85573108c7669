#include "Driver.h"

#include "ReportLayout.h"

#include <algorithm>
#include <array>

namespace corvane::vdriver {

namespace {

using nlohmann::json;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr std::array<std::uint8_t, 3> neutralCommand{0xFE, 0x43, 0x56};
constexpr std::array<std::uint8_t, 3> frameMagic{0xFC, 0x43, 0x56};
constexpr std::size_t frameHeader = 4;  // magic and report ID
// Selectors 0 and 1 index devices_ directly, so this one has to stay outside that range.
constexpr std::uint32_t statusSelector = 2;
// The faulty watchdog's second release comes this long after its first.
constexpr milliseconds secondReleaseGap{200};

// The screen the simulated pointer moves on.
constexpr std::int64_t screenWidth = 1920;
constexpr std::int64_t screenHeight = 1080;

struct KindInfo {
    const char* key;
    const char* serviceName;
    const char* productName;
    layout::Device device;
};
constexpr KindInfo kindInfo[] = {
    {"trackpad", "CorvaneVirtualTrackpad", "Corvane Virtual Trackpad", layout::Device::trackpad},
    {"mouse", "CorvaneVirtualMouse", "Corvane Virtual Mouse", layout::Device::mouse},
};

// Flips the sign bit and subtracts it again: for 13 bits, 0x1FFF becomes 4095 after the flip, then
// 4095 - 4096 = -1. The shifts need bits to be from 1 to 31.
std::int64_t signExtend(std::uint32_t value, unsigned bits) {
    const std::uint32_t sign = 1u << (bits - 1);
    value &= (1u << bits) - 1;
    return static_cast<std::int64_t>(value ^ sign) - static_cast<std::int64_t>(sign);
}

// Does no bounds check: the caller must ensure that at + 1 is inside the span. Bytes FE FF give
// -2.
std::int64_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::int16_t>(bytes[at] | bytes[at + 1] << 8);
}

bool startsWith(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

} // namespace

VirtualDriver::VirtualDriver(Registry& registry, Config config, Faults faults, Log log, Clock::time_point now)
    : registry_(registry), config_(config), faults_(std::move(faults)), log_(std::move(log)) {
    clearState();
    publish(now);
}

// Faults are consulted before any argument check, so a call that fails here never reaches the
// device and does not renew its watchdog silence.
IOReturn VirtualDriver::call(std::uint32_t selector, std::span<const std::uint8_t> input, std::size_t outputSize,
                             std::vector<std::uint8_t>& output, Clock::time_point now) {
    output.clear();
    if (auto found = faults_.calls.find(selector); found != faults_.calls.end()) {
        CallFault& fault = found->second;
        // With after = 2 and times = 1, calls one and two go through, the third fails and later
        // ones go through again. Without times, each call from the third on fails.
        if (fault.passed < fault.after) {
            ++fault.passed;
        } else if (!fault.times || fault.failed < *fault.times) {
            ++fault.failed;
            return fault.result;
        }
    }
    if (selector == statusSelector) {
        auto block = statusBlock();
        // The status call takes no input, and a buffer shorter than the block is refused rather
        // than filled in part. A larger buffer is fine; output gets just the block.
        if (!input.empty() || outputSize < block.size()) return iokit::kIOReturnBadArgument;
        output = std::move(block);
        return iokit::kIOReturnSuccess;
    }
    if (selector >= devices_.size()) return iokit::kIOReturnBadArgument;
    Device& device = devices_[selector];
    // An unpublished device is turned away before command, so its counters and lastCommand stay as
    // they are.
    if (!present(device)) return iokit::kIOReturnUnsupported;
    return command(device, input, now);
}

IOReturn VirtualDriver::command(Device& device, std::span<const std::uint8_t> input, Clock::time_point now) {
    // Any command that reaches the device ends its silence, even one it refuses.
    device.lastCommand = now;
    if (std::ranges::equal(input, neutralCommand)) {
        ++device.accepted;
        device.held = device.armed = false;
        device.contact.reset();
        return iokit::kIOReturnSuccess;
    }
    // The device takes its multitouch report alone, judged by the layout and by nothing the
    // helper checked before sending it.
    const layout::Device pointer = kindInfo[device.kind].device;
    if (!startsWith(input, frameMagic) || input.size() < frameHeader ||
        input[frameMagic.size()] != layout::multitouchReport(pointer)) {
        ++device.refused;
        return iokit::kIOReturnBadArgument;
    }
    const auto payload = input.subspan(frameHeader);
    const layout::Reading reading = layout::read(pointer, payload);
    if (reading.fault) {
        ++device.refused;
        return iokit::kIOReturnBadArgument;
    }
    ++device.accepted;
    device.held = device.armed = reading.held;
    device.releases = 0;
    if (faults_.undelivered) ++device.undelivered;
    else deliver(device, payload);
    return iokit::kIOReturnSuccess;
}

// What macOS would make of the frame, roughly. The trackpad moves the pointer by the
// motion of its first touching contact, whose 32-bit little-endian bytes 0-3 carry x in
// bits 0-12 and y in bits 13-25 (both signed); the mouse by the signed 16-bit deltas in
// payload bytes 1-2 (x) and 3-4 (y).
void VirtualDriver::deliver(Device& device, std::span<const std::uint8_t> payload) {
    ++device.frames;
    std::int64_t dx = 0, dy = 0;
    if (device.kind == Device::mouse) {
        dx = le16(payload, 1);
        dy = le16(payload, 3);
    } else {
        std::optional<Contact> touching;
        // Contacts are 9 bytes each after a 3-byte start, so a trailing partial one is ignored.
        // The search ends at the first contact with a nonzero byte among its bytes 4-7.
        for (std::size_t at = 3; at + 9 <= payload.size() && !touching; at += 9) {
            const auto contact = payload.subspan(at, 9);
            if ((contact[4] | contact[5] | contact[6] | contact[7]) == 0) continue;
            const std::uint32_t word = contact[0] | contact[1] << 8 | contact[2] << 16 |
                                       static_cast<std::uint32_t>(contact[3]) << 24;
            touching = Contact{contact[8] & 0x0Fu, signExtend(word, 13), signExtend(word >> 13, 13)};
        }
        // Motion needs the same contact ID in two successive delivered frames. ID 2 going from x =
        // 100 to 130 moves the pointer by 30; if ID 3 then appears at 500, it only sets a new
        // starting point and the pointer does not jump.
        if (touching && device.contact && device.contact->id == touching->id) {
            dx = touching->x - device.contact->x;
            dy = touching->y - device.contact->y;
        }
        // Assigned even when nothing touches, so a lifted finger ends the tracking.
        device.contact = touching;
    }
    pointerX_ = std::clamp<std::int64_t>(pointerX_ + dx, 0, screenWidth - 1);
    pointerY_ = std::clamp<std::int64_t>(pointerY_ + dy, 0, screenHeight - 1);
}

// With watchdogMS at 600, the first release is due 600 ms after the last command and, in twice
// mode, the second at 800 ms. Both are measured from the command, not from the time the first
// release actually ran.
std::optional<Clock::time_point> VirtualDriver::releaseDue(const Device& device) const {
    if (!device.armed || faults_.watchdog == WatchdogMode::off) return std::nullopt;
    return device.lastCommand + milliseconds(faults_.watchdogMS) + device.releases * secondReleaseGap;
}

void VirtualDriver::tick(Clock::time_point now) {
    for (Device& device : devices_) {
        const char* name = kindInfo[device.kind].key;
        // Cleared before the lookup, so an attachment whose parent has left the registry is
        // dropped and nextDeadline stops reporting it.
        if (device.attachAt && *device.attachAt <= now) {
            device.attachAt.reset();
            if (registry_.find(device.service)) {
                device.multitouch = registry_.add("AppleMultitouchDevice", {"AppleMultitouchDevice", "IOService"},
                                                  {{"Product", kindInfo[device.kind].productName}}, device.service);
                say(std::string("multitouch attached below the ") + name);
            }
        }
        // At most one release per device runs in a tick. If a tick comes at 1000 ms in twice mode,
        // the second release stays due at 800 ms and waits for the next tick.
        auto due = releaseDue(device);
        if (!due || *due > now) continue;
        const auto silence = duration_cast<milliseconds>(now - device.lastCommand).count();
        ++device.watchdogReleases;
        device.lastReleaseMS = static_cast<std::uint64_t>(silence);
        device.held = false;
        device.contact.reset();
        ++device.releases;
        // Re-arms only after the first of two releases; in normal mode one release ends it until
        // another holding frame is accepted.
        device.armed = faults_.watchdog == WatchdogMode::twice && device.releases < 2;
        say(std::string("watchdog released the ") + name + " after " + std::to_string(silence) + " ms");
    }
}

// Gives the earliest of the pending attachments and releases. The result may already be in the
// past, which means tick should run at once.
std::optional<Clock::time_point> VirtualDriver::nextDeadline() const {
    std::optional<Clock::time_point> next;
    auto consider = [&next](std::optional<Clock::time_point> when) {
        if (when && (!next || *when < *next)) next = when;
    };
    for (const Device& device : devices_) {
        consider(device.attachAt);
        consider(releaseDue(device));
    }
    return next;
}

std::optional<std::string> VirtualDriver::applyFaults(const json& patch, Clock::time_point now) {
    // The copy is needed because apply overwrites faults_, and only a comparison with the old
    // values tells whether to restart. Other changes take effect in place and keep the counters.
    const Faults before = faults_;
    if (auto error = faults_.apply(patch)) return error;
    if (!faults_.samePublication(before)) restart(now);
    return std::nullopt;
}

void VirtualDriver::reset(const Faults& faults, Clock::time_point now) {
    // Compared before the assignment, which would make both sides equal. If the publication is
    // unchanged, the services keep their IDs and generation_ stays put.
    const bool republish = !faults.samePublication(faults_);
    faults_ = faults;
    if (republish) {
        restart(now);
        return;
    }
    clearState();
}

// unpublish must come before clearState, which carries service IDs and pending attachments over.
// generation_ grows even when the new faults leave the driver unloaded.
void VirtualDriver::restart(Clock::time_point now) {
    unpublish();
    clearState();
    ++generation_;
    publish(now);
    say(faults_.driver ? "driver restarted" : "driver unloaded");
}

void VirtualDriver::clearState() {
    for (Device& device : devices_) {
        // These three fields mirror the registry rather than the device's activity, so they
        // survive the reset, including an attachment still waiting.
        const ServiceId service = device.service, multitouch = device.multitouch;
        const auto attachAt = device.attachAt;
        device = Device(device.kind);
        device.service = service;
        device.multitouch = multitouch;
        device.attachAt = attachAt;
    }
    // The fault rules stay, but their counts restart, so a fault with after = 2 lets two more
    // calls through.
    for (auto& [selector, fault] : faults_.calls) fault.passed = fault.failed = 0;
    pointerX_ = screenWidth / 2;
    pointerY_ = screenHeight / 2;
}

// Whatever is not published keeps the ID 0, which present and controlService rely on. The
// multitouch service is only scheduled here; tick adds it.
void VirtualDriver::publish(Clock::time_point now) {
    if (!faults_.driver) return;
    control_ = registry_.add("CorvaneInputControl", {"IOUserClient", "IOService"});
    for (Device& device : devices_) {
        const DeviceFaults& faults = faultsOf(device);
        if (!faults.published) continue;
        device.service = registry_.add(kindInfo[device.kind].serviceName, {"IOHIDDevice", "IOService"},
                                       {{"SerialNumber", faults.serial},
                                        {"VendorID", faults.vendor},
                                        {"ProductID", faults.product},
                                        {"Product", kindInfo[device.kind].productName}});
        if (faults.multitouch) device.attachAt = now + config_.multitouchDelay;
    }
}

void VirtualDriver::unpublish() {
    registry_.remove(control_);
    control_ = 0;
    for (Device& device : devices_) {
        registry_.remove(device.service);
        device.service = device.multitouch = 0;
        device.attachAt.reset();
    }
}

const DeviceFaults& VirtualDriver::faultsOf(const Device& device) const {
    return device.kind == Device::trackpad ? faults_.trackpad : faults_.mouse;
}

bool VirtualDriver::present(const Device& device) const { return device.service != 0; }

// Lays out two leading words and six per device, 14 words of 8 bytes or 112 bytes in all.
std::vector<std::uint8_t> VirtualDriver::statusBlock() const {
    std::vector<std::uint64_t> words{faults_.statusVersion, config_.build};
    for (const Device& device : devices_) {
        words.insert(words.end(), {present(device) ? 1u : 0u, device.accepted, device.refused, device.undelivered,
                                   device.watchdogReleases, device.lastReleaseMS});
    }
    std::vector<std::uint8_t> block(faults_.statusSize, 0);
    // Writes the words in little-endian order: byte 9 is bits 8-15 of word 1. A smaller statusSize
    // cuts the block off, even inside a word, and a larger one leaves zeros at the end.
    for (std::size_t byte = 0; byte < block.size() && byte / 8 < words.size(); ++byte)
        block[byte] = static_cast<std::uint8_t>(words[byte / 8] >> (8 * (byte % 8)));
    return block;
}

// A service that is not published appears as null rather than 0.
json VirtualDriver::state() const {
    json answer = {{"build", config_.build},
                   {"driver", control_ != 0},
                   {"control", control_ ? json(control_) : json()},
                   {"pointer", {{"x", pointerX_}, {"y", pointerY_}}},
                   {"faults", faults_.toJson()}};
    for (const Device& device : devices_) {
        answer[kindInfo[device.kind].key] = {
            {"present", present(device)},
            {"service", device.service ? json(device.service) : json()},
            {"multitouch", device.multitouch != 0},
            {"held", device.held},
            {"frames", device.frames},
            {"accepted", device.accepted},
            {"refused", device.refused},
            {"undelivered", device.undelivered},
            {"watchdogReleases", device.watchdogReleases},
            {"lastReleaseMS", device.lastReleaseMS},
        };
    }
    return answer;
}

void VirtualDriver::say(const std::string& text) const {
    // Calling an empty std::function would throw, so a driver without a log stays silent.
    if (log_) log_(text);
}

} // namespace corvane::vdriver
