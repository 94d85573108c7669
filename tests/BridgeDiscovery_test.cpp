#include "CorvaneInput/coordination/BridgeDiscovery.h"

#include "support/FakeRegistry.h"

#include <gtest/gtest.h>

namespace BridgeConsole = corvane::BridgeConsole;
using corvane::iokit::Property;
using corvane::iokit::ServiceId;
using corvane::testing::FakeRegistry;
using Console = BridgeConsole::Console;

namespace {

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
