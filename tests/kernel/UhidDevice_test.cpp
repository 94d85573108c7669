// The uhid devices against a scripted /dev/uhid: the far end of a socket pair plays the kernel,
// and a directory plays sysfs, where the driver's binding is read.
#include "CorvaneInput/driver/uhid/UhidPointers.h"
#include "CorvaneInput/bridge/ConsolePort.h"
#include "CorvaneInput/stream/PointerFrame.h"
#include "CorvaneInputCLI/process/RuntimeError.h"
#include "CorvaneInputCLI/runtime/Runtime.h"
#include "support/CapturedOutput.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/uhid.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace corvane;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The kernel's side of /dev/uhid, and a sysfs in which hid-magicmouse binds a device.
class ScriptedKernel {
public:
    ScriptedKernel() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) throw std::runtime_error("socketpair failed");
        device_ = fds[0];
        kernel_ = fds[1];
    }
    ~ScriptedKernel() {
        if (device_ >= 0) close(device_);
        close(kernel_);
    }
    // The descriptor the device takes over.
    int take() { return std::exchange(device_, -1); }
    const std::string& sysfs() const { return sysfs_.path(); }

    void queue(const uhid_event& event) { ASSERT_EQ(write(kernel_, &event, sizeof event), ssize_t(sizeof event)); }
    // The device `unique` appears on the HID bus, bound by the module `module`.
    void bind(const std::string& busName, const std::string& unique, const std::string& module) {
        namespace fs = std::filesystem;
        const fs::path root = sysfs_.path();
        fs::create_directories(root / "bus/hid/devices" / busName);
        fs::create_directories(root / "bus/hid/drivers/magicmouse");
        fs::create_directories(root / "module" / module);
        std::ofstream(root / "bus/hid/devices" / busName / "uevent") << "HID_ID=0005:0000004C:00000265\nHID_UNIQ=" << unique << "\n";
        fs::create_directory_symlink(root / "bus/hid/drivers/magicmouse", root / "bus/hid/devices" / busName / "driver");
        fs::create_directory_symlink(root / "module" / module, root / "bus/hid/drivers/magicmouse/module");
    }
    // Where the device's writes arrive.
    int requests() const { return kernel_; }
    // The next event the device wrote; a zero-type event when there is none.
    uhid_event next() {
        uhid_event event{};
        event.type = 0;
        if (recv(kernel_, &event, sizeof event, MSG_DONTWAIT) <= 0) event.type = 0;
        return event;
    }
    // The next input report the device sent (report id first), skipping nothing else.
    Bytes nextReport() {
        const uhid_event event = next();
        EXPECT_EQ(event.type, UHID_INPUT2) << "expected an input report";
        if (event.type != UHID_INPUT2) return {};
        return Bytes(event.u.input2.data, event.u.input2.data + event.u.input2.size);
    }

private:
    int device_ = -1;
    int kernel_ = -1;
    corvane::testing::TemporaryDirectory sysfs_{"corvane-sysfs"};
};

std::string uniqueOf(const char* role) { return UhidDevice::nextUnique(role); }

uhid_event setReport(std::uint32_t id) {
    uhid_event event{};
    event.type = UHID_SET_REPORT;
    event.u.set_report.id = id;
    event.u.set_report.rnum = 0xF1;
    event.u.set_report.rtype = UHID_FEATURE_REPORT;
    event.u.set_report.size = 3;
    const std::uint8_t enable[] = {0xF1, 0x02, 0x01};
    std::memcpy(event.u.set_report.data, enable, sizeof enable);
    return event;
}

uhid_event getReport(std::uint32_t id, std::uint8_t number) {
    uhid_event event{};
    event.type = UHID_GET_REPORT;
    event.u.get_report.id = id;
    event.u.get_report.rnum = number;
    event.u.get_report.rtype = UHID_FEATURE_REPORT;
    return event;
}

} // namespace

TEST(UhidDevice, ABoundTrackpadHasTheMagicTrackpadsBluetoothIdentityAndAnswersTheDriversRequests) {
    ScriptedKernel kernel;
    uhid_event start{};
    start.type = UHID_START;
    kernel.queue(start);
    kernel.queue(setReport(7));
    kernel.queue(getReport(8, 0x55));
    const std::string unique = uniqueOf("trackpad");
    kernel.bind("0005:004C:0265.0001", unique, "hid_magicmouse");

    UhidTrackpad trackpad(kernel.take(), kernel.sysfs());
    EXPECT_EQ(trackpad.device().busName(), "0005:004C:0265.0001");
    EXPECT_EQ(trackpad.device().unique(), unique);
    // The next device is told apart from this one, whose entry may still be in sysfs.
    EXPECT_NE(UhidDevice::nextUnique("trackpad"), unique);

    const uhid_event create = kernel.next();
    ASSERT_EQ(create.type, UHID_CREATE2);
    EXPECT_EQ(create.u.create2.bus, 0x05);  // Bluetooth
    EXPECT_EQ(create.u.create2.vendor, 0x004Cu);
    EXPECT_EQ(create.u.create2.product, 0x0265u);
    EXPECT_GT(create.u.create2.rd_size, 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(create.u.create2.uniq), unique.c_str());

    const uhid_event setReply = kernel.next();
    ASSERT_EQ(setReply.type, UHID_SET_REPORT_REPLY);
    EXPECT_EQ(setReply.u.set_report_reply.id, 7u);
    EXPECT_EQ(setReply.u.set_report_reply.err, 0);
    const uhid_event getReply = kernel.next();
    ASSERT_EQ(getReply.type, UHID_GET_REPORT_REPLY);
    EXPECT_EQ(getReply.u.get_report_reply.id, 8u);
    EXPECT_EQ(getReply.u.get_report_reply.err, 0);
    ASSERT_GE(getReply.u.get_report_reply.size, 1);
    EXPECT_EQ(getReply.u.get_report_reply.data[0], 0x55);

    // One report, one event: the report id, then the payload unchanged.
    const Bytes payload{0x01, 0x34, 0x12, 0x00, 0x00, 0x00, 0x80, 0x30, 0x28, 0x20, 0x40, 0x24};
    trackpad.send(PointerFrame::trackpad(payload));
    Bytes expected{0x31};
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(kernel.nextReport(), expected);
    // The neutral frame: the header alone, the time kept, the button gone.
    trackpad.reset();
    EXPECT_EQ(kernel.nextReport(), (Bytes{0x31, 0x00, 0x34, 0x12}));
}

TEST(UhidDevice, TheMouseListsEachContactTheKernelHoldsDownAsLiftedBeforeItsReportWithoutContacts) {
    struct Case {
        const char* what;
        std::vector<Bytes> sent;     // the payloads sent before the reset
        std::vector<Bytes> release;  // the reports of the reset, report id first
    };
    const Bytes header{0x01, 0x05, 0x00, 0xFB, 0xFF, 0x10, 0x20, 0, 0, 0, 0, 0, 0};
    auto with = [&](std::initializer_list<Bytes> contacts) {
        Bytes bytes = header;
        for (const auto& contact : contacts) bytes.insert(bytes.end(), contact.begin(), contact.end());
        return bytes;
    };
    auto released = [&](std::initializer_list<Bytes> contacts) {
        Bytes bytes{0x12, 0, 0, 0, 0, 0, 0x10, 0x20, 0, 0, 0, 0, 0, 0};
        for (const auto& contact : contacts) bytes.insert(bytes.end(), contact.begin(), contact.end());
        return bytes;
    };
    const Bytes shortNeutral{0x12, 0, 0, 0, 0, 0, 0x10, 0x20};
    // Identifiers 5 and 2; byte 7's low bits are kept when lifted.
    const Bytes finger{0x30, 0x75, 0x50, 0xC3, 0x18, 0x60, 0x01, 0x4A};
    const Bytes fingerLifted{0x30, 0x75, 0x50, 0xC3, 0x18, 0x60, 0x01, 0x0A};
    const Bytes second{0x00, 0x10, 0x00, 0x20, 0x18, 0xA0, 0x00, 0x30};
    const Bytes secondLifted{0x00, 0x10, 0x00, 0x20, 0x18, 0xA0, 0x00, 0x00};
    const Case cases[] = {
        {"one finger down", {with({finger})}, {released({fingerLifted}), shortNeutral}},
        {"two fingers down, listed by identifier", {with({finger, second})}, {released({secondLifted, fingerLifted}), shortNeutral}},
        {"fingers the header alone left down", {with({finger, second}), header}, {released({secondLifted, fingerLifted}), shortNeutral}},
        {"a finger already listed lifted", {with({finger, second}), with({fingerLifted})}, {released({secondLifted}), shortNeutral}},
        {"a header without contacts", {header}, {shortNeutral}},
        {"the short report", {Bytes(header.begin(), header.begin() + 7)}, {shortNeutral}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedKernel kernel;
        kernel.bind("0005:004C:0269.0002", uniqueOf("mouse"), "hid_magicmouse");
        UhidMouse mouse(kernel.take(), kernel.sysfs());
        ASSERT_EQ(kernel.next().type, UHID_CREATE2);
        for (const auto& payload : c.sent) {
            mouse.send(PointerFrame::mouse(payload));
            (void)kernel.nextReport();
        }
        mouse.reset();
        for (const auto& report : c.release) EXPECT_EQ(kernel.nextReport(), report);
        EXPECT_EQ(kernel.next().type, 0u) << "more reports than the reset's";
    }
}

TEST(UhidDevice, ADeviceNoDriverBindsIsDestroyedAndTheErrorNamesTheModule) {
    ScriptedKernel kernel;
    // hid-generic took it: a driver, but not the one that reads these reports.
    kernel.bind("0005:004C:0265.0003", uniqueOf("trackpad"), "hid_generic");
    try {
        UhidTrackpad trackpad(kernel.take(), kernel.sysfs());
        FAIL() << "a device no hid-magicmouse bound was made";
    } catch (const UhidError& error) {
        EXPECT_NE(std::string(error.what()).find("modprobe hid-magicmouse"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("0005:004C:0265.0003"), std::string::npos) << error.what();
    }
    EXPECT_EQ(kernel.next().type, UHID_CREATE2);
    EXPECT_EQ(kernel.next().type, UHID_DESTROY);
}

TEST(UhidDevice, WithoutAccessToDevUhidTheErrorNamesTheDeviceAndTheUdevRule) {
    if (access(UhidDevice::devicePath, F_OK) == 0) GTEST_SKIP() << "this machine has a /dev/uhid; opening it makes a device";
    try {
        UhidTrackpad trackpad;
        FAIL() << "a trackpad was made without /dev/uhid";
    } catch (const UhidError& error) {
        EXPECT_NE(std::string(error.what()).find("/dev/uhid"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find(UhidDevice::udevRule), std::string::npos) << error.what();
    }
}

// A request the kernel makes while no report is on its way is answered by the run's loop,
// which polls the device beside the console: the kernel would otherwise wait for it in vain.
TEST(UhidDevice, TheLoopAnswersARequestMadeBetweenReports) {
    ScriptedKernel kernel;
    uhid_event start{};
    start.type = UHID_START;
    kernel.queue(start);
    kernel.bind("0005:004C:0265.0002", uniqueOf("trackpad"), "hid_magicmouse");
    auto trackpad = std::make_unique<UhidTrackpad>(kernel.take(), kernel.sysfs());
    ASSERT_EQ(kernel.next().type, UHID_CREATE2);
    ASSERT_GE(trackpad->requestDescriptor(), 0);

    // A console that says nothing, on a pipe whose far end the test closes to end the run.
    int console[2];
    ASSERT_EQ(pipe2(console, O_CLOEXEC | O_NONBLOCK), 0);
    struct Quiet : ConsolePort {
        explicit Quiet(int fd) : fd_(fd) {}
        const std::string& path() const override { return path_; }
        int fd() const override { return fd_; }
        bool backlogged() const override { return false; }
        Standing read(ConsoleReader&, int) override {
            char byte;
            return ::read(fd_, &byte, 1) == 0 ? Standing::closed : Standing::open;
        }
        void send(std::string_view) override {}
        void flush() override {}
        void finish(std::string_view) override {}
        std::string path_ = "quiet";
        int fd_;
    } quiet(console[0]);
    Runtime runtime(quiet, {std::move(trackpad), nullptr}, {});

    kernel.queue(getReport(21, 0x55));
    bool answeredWhileRunning = false;
    std::thread bridge([&] {
        // The answer must come while the loop runs (the end's neutral frame would answer too);
        // then the console closes and the run ends. Three seconds are plenty on a loaded machine,
        // and less than the run's five-second wait for the bridge, which would end it.
        pollfd answer{kernel.requests(), POLLIN, 0};
        answeredWhileRunning = ::poll(&answer, 1, 3000) == 1;
        close(console[1]);
    });
    corvane::testing::CapturedOutput output;
    EXPECT_THROW((void)runtime.run(), RuntimeError);
    bridge.join();
    EXPECT_TRUE(answeredWhileRunning) << "the request waited for the next report";
    close(console[0]);
    const uhid_event reply = kernel.next();
    ASSERT_EQ(reply.type, UHID_GET_REPORT_REPLY) << "the request made between reports was not answered";
    EXPECT_EQ(reply.u.get_report_reply.id, 21u);
}
