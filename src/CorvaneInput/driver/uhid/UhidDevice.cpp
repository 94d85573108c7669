#include "CorvaneInput/driver/uhid/UhidDevice.h"

#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInput/platform/StopRequest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

namespace corvane {

namespace {

constexpr std::uint16_t busBluetooth = 0x05;  // BUS_BLUETOOTH: the driver knows these ids on it
constexpr int napMilliseconds = 20;
// Each device of the process has a unique id of its own: the service makes its devices again for
// every connection, and the last one's entry may not have left sysfs yet.
unsigned devicesMade = 0;

std::string linkName(const std::string& path) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    const std::string full(target, static_cast<std::size_t>(n));
    return full.substr(full.rfind('/') + 1);
}

} // namespace

UhidDevice::UhidDevice(const UhidIdentity& identity, double bindWait, int fd, std::string sysfs)
    : fd_(fd), role_(identity.role), sysfs_(std::move(sysfs)) {
    if (fd_ < 0) fd_ = ::open(devicePath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0)
        throw UhidError(std::string("Cannot open ") + devicePath + " for the virtual " + role_ + ": " +
                        std::strerror(errno) + "; the udev rule " + udevRule + " grants it to the logged-in user");
    // Never blocks: the kernel answers writes at once, and reads only ever take what is queued.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    unique_ = nextUnique(identity.role);
    ++devicesMade;

    uhid_event create{};
    create.type = UHID_CREATE2;
    auto& request = create.u.create2;
    std::snprintf(reinterpret_cast<char*>(request.name), sizeof request.name, "%s", identity.name);
    std::snprintf(reinterpret_cast<char*>(request.phys), sizeof request.phys, "corvane/%s", identity.role);
    std::snprintf(reinterpret_cast<char*>(request.uniq), sizeof request.uniq, "%s", unique_.c_str());
    request.bus = busBluetooth;
    request.vendor = identity.vendor;
    request.product = identity.product;
    request.rd_size = static_cast<std::uint16_t>(std::min<std::size_t>(identity.descriptor.size(), sizeof request.rd_data));
    std::memcpy(request.rd_data, identity.descriptor.data(), request.rd_size);
    try {
        write(create, "create");
    } catch (...) {
        destroy();
        throw;
    }

    // Reports sent before the driver has bound are dropped without a word, and the driver's
    // set-up waits for the answers to its requests.
    const double deadline = platform::uptimeSeconds() + bindWait;
    for (;;) {
        answer();
        if (boundToDriver()) return;
        const double remaining = deadline - platform::uptimeSeconds();
        if (remaining <= 0 || stopRequested()) break;
        pollfd waiting{fd_, POLLIN, 0};
        ::poll(&waiting, 1, std::min(napMilliseconds, static_cast<int>(remaining * 1000) + 1));
    }
    const std::string who = busName_.empty() ? std::string() : " (" + busName_ + ")";
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", bindWait);
    destroy();
    throw UhidError("The kernel's hid-magicmouse did not bind the virtual " + role_ + who + " within " + seconds +
                    " seconds; load it with \"modprobe hid-magicmouse\"");
}

UhidDevice::~UhidDevice() { destroy(); }

std::string UhidDevice::nextUnique(const std::string& role) {
    return "corvane-" + role + "-" + std::to_string(::getpid()) + "-" + std::to_string(devicesMade + 1);
}

void UhidDevice::destroy() {
    if (fd_ < 0) return;
    uhid_event destroy{};
    destroy.type = UHID_DESTROY;
    (void)::write(fd_, &destroy, sizeof destroy);
    ::close(fd_);
    fd_ = -1;
}

void UhidDevice::write(const uhid_event& event, const char* what) {
    for (;;) {
        if (::write(fd_, &event, sizeof event) == static_cast<ssize_t>(sizeof event)) return;
        if (errno != EINTR) break;
    }
    throw UhidError(std::string("The kernel refused the virtual ") + role_ + "'s " + what + " (" + devicePath +
                    "): " + std::strerror(errno));
}

void UhidDevice::input(std::uint8_t reportId, std::span<const std::uint8_t> payload) {
    answer();
    uhid_event event{};
    event.type = UHID_INPUT2;
    auto& report = event.u.input2;
    const std::size_t size = std::min<std::size_t>(payload.size() + 1, sizeof report.data);
    report.size = static_cast<std::uint16_t>(size);
    report.data[0] = reportId;
    std::memcpy(report.data + 1, payload.data(), size - 1);
    write(event, "report");
}

void UhidDevice::answer() {
    uhid_event event{};
    while (::read(fd_, &event, sizeof event) > 0) handle(event);
}

void UhidDevice::handle(const uhid_event& event) {
    uhid_event reply{};
    switch (event.type) {
    case UHID_SET_REPORT:
        // The driver switches the device to multitouch reports this way; there is nothing to switch.
        reply.type = UHID_SET_REPORT_REPLY;
        reply.u.set_report_reply.id = event.u.set_report.id;
        reply.u.set_report_reply.err = 0;
        write(reply, "answer");
        break;
    case UHID_GET_REPORT:
        // A report of the number asked for, with nothing in it.
        reply.type = UHID_GET_REPORT_REPLY;
        reply.u.get_report_reply.id = event.u.get_report.id;
        reply.u.get_report_reply.err = 0;
        reply.u.get_report_reply.size = 1;
        reply.u.get_report_reply.data[0] = event.u.get_report.rnum;
        write(reply, "answer");
        break;
    default: break;  // start, stop, open, close and output need nothing of us
    }
}

bool UhidDevice::boundToDriver() {
    const std::string devices = sysfs_ + "/bus/hid/devices";
    DIR* directory = ::opendir(devices.c_str());
    if (!directory) return false;
    bool bound = false;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.front() == '.') continue;
        std::ifstream uevent(devices + "/" + name + "/uevent");
        bool ours = false;
        for (std::string line; std::getline(uevent, line);)
            if (line == "HID_UNIQ=" + unique_) ours = true;
        if (!ours) continue;
        busName_ = name;
        bound = linkName(devices + "/" + name + "/driver/module") == driverModule;
        break;
    }
    ::closedir(directory);
    return bound;
}

} // namespace corvane
