#include "CorvaneInput/coordination/BridgeDiscovery.h"

#include "support/FakeRegistry.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace BridgeConsole = corvane::BridgeConsole;
using corvane::iokit::Property;
using corvane::iokit::ServiceId;
using corvane::testing::FakeRegistry;
using Console = BridgeConsole::Console;

namespace {

// The registry these tests fill in is the stand-in's, which is where bridges are found when
// CORVANE_IOKIT_SOCKET is set (on Linux, sysfs otherwise). Each test runs in a process of its own.
const bool registryIsTheSource = [] { return setenv("CORVANE_IOKIT_SOCKET", "/nonexistent/fake-registry.sock", 1) == 0; }();

// A USB device with the given ids and, below it, its serial port as IOKit shows it.
ServiceId addSerialPort(FakeRegistry& registry, Property vendor, Property product, Property callout) {
    std::map<std::string, Property> usb;
    if (!std::holds_alternative<std::monostate>(vendor)) usb["idVendor"] = vendor;
    if (!std::holds_alternative<std::monostate>(product)) usb["idProduct"] = product;
    ServiceId device = registry.add("Bridge", {"IOUSBHostDevice"}, usb);
    ServiceId interface = registry.add("CDC", {"IOUSBHostInterface"}, {}, device);
    std::map<std::string, Property> serial;
    if (!std::holds_alternative<std::monostate>(callout)) serial["IOCalloutDevice"] = callout;
    return registry.add("IOSerialBSDClient", {"IOSerialBSDClient"}, serial, interface);
}

ServiceId addBridge(FakeRegistry& registry, const std::string& path) {
    return addSerialPort(registry, std::int64_t{0x05AC}, std::int64_t{0x0321}, path);
}

} // namespace

TEST(BridgeConsoleTest, NoBridgeGivesNothing) {
    FakeRegistry registry;
    EXPECT_TRUE(BridgeConsole::consoles().empty());
    addSerialPort(registry, std::int64_t{0x0403}, std::int64_t{0x6001}, std::string("/dev/cu.usbserial-1"));
    EXPECT_TRUE(BridgeConsole::consoles().empty());
}

TEST(BridgeConsoleTest, BridgesAreSortedByPathWithTheirRegistryIds) {
    FakeRegistry registry;
    auto second = addBridge(registry, "/dev/cu.usbmodem2101");
    auto first = addBridge(registry, "/dev/cu.usbmodem1101");
    EXPECT_EQ(BridgeConsole::consoles(),
              (std::vector<Console>{{"/dev/cu.usbmodem1101", first}, {"/dev/cu.usbmodem2101", second}}));
}

TEST(BridgeConsoleTest, EqualPathsKeepTheRegistryOrder) {
    FakeRegistry registry;
    auto b = addBridge(registry, "/dev/cu.usbmodemB");
    auto a1 = addBridge(registry, "/dev/cu.usbmodemA");
    auto a2 = addBridge(registry, "/dev/cu.usbmodemA");
    EXPECT_EQ(BridgeConsole::consoles(),
              (std::vector<Console>{{"/dev/cu.usbmodemA", a1}, {"/dev/cu.usbmodemA", a2}, {"/dev/cu.usbmodemB", b}}));
}

TEST(BridgeConsoleTest, PortsThatAreNotABridgeAreLeftOut) {
    struct Case {
        const char* what;
        Property vendor, product, callout;
    };
    const Case table[] = {
        {"other product", std::int64_t{0x05AC}, std::int64_t{0x0322}, std::string("/dev/cu.x")},
        {"other vendor", std::int64_t{0x05AD}, std::int64_t{0x0321}, std::string("/dev/cu.x")},
        {"vendor as text", std::string("1452"), std::int64_t{0x0321}, std::string("/dev/cu.x")},
        {"product as boolean", std::int64_t{0x05AC}, true, std::string("/dev/cu.x")},
        {"no vendor", std::monostate{}, std::int64_t{0x0321}, std::string("/dev/cu.x")},
        {"no product", std::int64_t{0x05AC}, std::monostate{}, std::string("/dev/cu.x")},
        {"no IOCalloutDevice", std::int64_t{0x05AC}, std::int64_t{0x0321}, std::monostate{}},
        {"IOCalloutDevice not text", std::int64_t{0x05AC}, std::int64_t{0x0321}, std::int64_t{7}},
    };
    for (const auto& c : table) {
        FakeRegistry registry;
        addSerialPort(registry, c.vendor, c.product, c.callout);
        auto kept = addBridge(registry, "/dev/cu.usbmodem1101");
        EXPECT_EQ(BridgeConsole::consoles(), (std::vector<Console>{{"/dev/cu.usbmodem1101", kept}})) << c.what;
    }
}

TEST(BridgeConsoleTest, CalloutPathMustBeThePortsOwn) {
    FakeRegistry registry;
    // The path sits on the USB device above, not on the serial service itself.
    ServiceId device = registry.add("Bridge", {"IOUSBHostDevice"},
                                    {{"idVendor", std::int64_t{0x05AC}},
                                     {"idProduct", std::int64_t{0x0321}},
                                     {"IOCalloutDevice", std::string("/dev/cu.usbmodem1101")}});
    registry.add("IOSerialBSDClient", {"IOSerialBSDClient"}, {}, device);
    // A bridge-like device that is not a serial port at all.
    registry.add("Bridge", {"IOUSBHostDevice"},
                 {{"idVendor", std::int64_t{0x05AC}},
                  {"idProduct", std::int64_t{0x0321}},
                  {"IOCalloutDevice", std::string("/dev/cu.usbmodem2101")}});
    EXPECT_TRUE(BridgeConsole::consoles().empty());
}

TEST(BridgeConsoleTest, FailingMatchGivesNothing) {
    FakeRegistry registry;
    addBridge(registry, "/dev/cu.usbmodem1101");
    registry.matchResult = corvane::iokit::kIOReturnError;
    EXPECT_TRUE(BridgeConsole::consoles().empty());
}

namespace {

// A sysfs in which each tty's device is a USB interface below its USB device, as Linux shows them.
class FakeSysfs {
public:
    void addTty(const std::string& name, const std::string& usbDevice, const char* vendor, const char* product,
                const char* serial = nullptr) {
        namespace fs = std::filesystem;
        const fs::path device = root() / "devices/pci0000:00/usb1" / usbDevice;
        const fs::path interface = device / (usbDevice + ":1.0");
        fs::create_directories(interface / "tty" / name);
        if (vendor) std::ofstream(device / "idVendor") << vendor << "\n";
        if (product) std::ofstream(device / "idProduct") << product << "\n";
        if (serial) std::ofstream(device / "serial") << serial << "\n";
        fs::create_directories(root() / "class/tty");
        fs::create_directory_symlink(interface / "tty" / name, root() / "class/tty" / name);
        fs::create_directory_symlink(interface, interface / "tty" / name / "device");
    }
    // A tty without a device, as the virtual consoles are.
    void addVirtualTty(const std::string& name) {
        std::filesystem::create_directories(root() / "class/tty" / name);
    }
    std::filesystem::path root() const { return directory_.path(); }

private:
    corvane::testing::TemporaryDirectory directory_{"corvane-sysfs"};
};

} // namespace

TEST(BridgeConsoleSysfs, OnlyTheBridgesAcmConsolesAreFoundSortedByPath) {
    FakeSysfs sysfs;
    sysfs.addTty("ttyACM2", "1-2", "05ac", "0321", "E66138528F4E2C2B");
    sysfs.addTty("ttyACM0", "1-1.4", "05ac", "0321");
    sysfs.addTty("ttyACM1", "1-3", "2e8a", "000a");  // another board's console
    sysfs.addTty("ttyACM3", "1-5", "05ac", nullptr);
    sysfs.addTty("ttyUSB0", "1-6", "05ac", "0321");  // not an ACM console
    sysfs.addVirtualTty("tty1");
    const auto found = BridgeConsole::consolesInSysfs(sysfs.root());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].path, "/dev/ttyACM0");
    EXPECT_EQ(found[1].path, "/dev/ttyACM2");
    EXPECT_NE(found[0].id, found[1].id);
}

TEST(BridgeConsoleSysfs, ABridgeKeepsItsIdByItsSerialNumberOnAnyPortAndTtyName) {
    FakeSysfs first, second, unnamed;
    first.addTty("ttyACM0", "1-1", "05ac", "0321", "E66138528F4E2C2B");
    second.addTty("ttyACM3", "3-2.1", "05AC", "0321", "E66138528F4E2C2B");
    unnamed.addTty("ttyACM0", "1-1", "05ac", "0321");
    const auto a = BridgeConsole::consolesInSysfs(first.root());
    const auto b = BridgeConsole::consolesInSysfs(second.root());
    const auto c = BridgeConsole::consolesInSysfs(unnamed.root());
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(a[0].id, b[0].id);
    EXPECT_NE(a[0].id, c[0].id);
    // Without a serial number the id is the USB port's, the same in every run.
    EXPECT_EQ(c[0].id, BridgeConsole::consolesInSysfs(unnamed.root())[0].id);
}

TEST(BridgeConsoleSysfs, NoSysfsGivesNothing) {
    EXPECT_TRUE(BridgeConsole::consolesInSysfs("/nonexistent/sysfs").empty());
}
