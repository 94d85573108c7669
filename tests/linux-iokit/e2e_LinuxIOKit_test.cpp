// The Linux stand-in of IOKit and CoreFoundation, called as a Mac program calls them, against
// the virtual driver: Apple's reference rules, iterators, structure calls and codes, and its
// strictness: what a Mac would crash on aborts, and what is left alive fails the run.
#include "support/VirtualDriver.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <mach/mach.h>
#include <mach/mach_error.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using corvane::testing::VirtualDriver;

namespace {

// The status of a run that ended with objects alive or after a misuse.
constexpr int failedRun = 86;

CFStringRef text(const char* value) { return CFStringCreateWithCString(kCFAllocatorDefault, value, kCFStringEncodingUTF8); }

io_service_t serviceNamed(const char* name) { return IOServiceGetMatchingService(kIOMainPortDefault, IOServiceNameMatching(name)); }

class LinuxIOKit : public ::testing::Test {
protected:
    VirtualDriver driver{{"--serial", "/dev/pts/97", "--serial", "/dev/pts/98:1452:802"}};
};

TEST_F(LinuxIOKit, IteratorYieldsEachMatchOnceAndStaysExhausted) {
    io_iterator_t iterator = IO_OBJECT_NULL;
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOSerialBSDClient"), &iterator),
              KERN_SUCCESS);
    std::vector<std::string> paths;
    CFStringRef key = text("IOCalloutDevice");
    while (io_service_t service = IOIteratorNext(iterator)) {
        CFTypeRef path = IORegistryEntryCreateCFProperty(service, key, kCFAllocatorDefault, 0);
        ASSERT_NE(path, nullptr);
        ASSERT_EQ(CFGetTypeID(path), CFStringGetTypeID());
        char buffer[64];
        ASSERT_TRUE(CFStringGetCString(static_cast<CFStringRef>(path), buffer, sizeof buffer, kCFStringEncodingUTF8));
        paths.push_back(buffer);
        EXPECT_TRUE(IOObjectConformsTo(service, "IOSerialBSDClient"));
        CFRelease(path);
        EXPECT_EQ(IOObjectRelease(service), KERN_SUCCESS);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/dev/pts/97", "/dev/pts/98"}));
    EXPECT_EQ(IOIteratorNext(iterator), IO_OBJECT_NULL);
    EXPECT_EQ(IOIteratorNext(iterator), IO_OBJECT_NULL);
    CFRelease(key);
    EXPECT_EQ(IOObjectRelease(iterator), KERN_SUCCESS);
}

TEST_F(LinuxIOKit, PropertiesComeWithTheirCoreFoundationTypes) {
    io_service_t trackpad = serviceNamed("CorvaneVirtualTrackpad");
    ASSERT_NE(trackpad, IO_OBJECT_NULL);
    CFStringRef vendorKey = text("VendorID");
    CFTypeRef vendor = IORegistryEntryCreateCFProperty(trackpad, vendorKey, kCFAllocatorDefault, 0);
    ASSERT_NE(vendor, nullptr);
    ASSERT_EQ(CFGetTypeID(vendor), CFNumberGetTypeID());
    EXPECT_FALSE(CFNumberIsFloatType(static_cast<CFNumberRef>(vendor)));
    std::int64_t number = 0;
    EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(vendor), kCFNumberSInt64Type, &number));
    EXPECT_EQ(number, 1452);
    CFStringRef missingKey = text("NoSuchProperty");
    EXPECT_EQ(IORegistryEntryCreateCFProperty(trackpad, missingKey, kCFAllocatorDefault, 0), nullptr);

    // The USB ids sit on the serial port's parent: found by the parents-first search only.
    io_iterator_t ports = IO_OBJECT_NULL;
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOSerialBSDClient"), &ports),
              KERN_SUCCESS);
    io_service_t port = IOIteratorNext(ports);
    ASSERT_NE(port, IO_OBJECT_NULL);
    CFStringRef idKey = text("idVendor");
    EXPECT_EQ(IORegistryEntryCreateCFProperty(port, idKey, kCFAllocatorDefault, 0), nullptr);
    CFTypeRef found = IORegistryEntrySearchCFProperty(port, kIOServicePlane, idKey, kCFAllocatorDefault,
                                                      kIORegistryIterateRecursively | kIORegistryIterateParents);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(found), kCFNumberSInt64Type, &number));
    EXPECT_EQ(number, 1452);

    for (CFTypeRef owned : {vendor, found, static_cast<CFTypeRef>(vendorKey), static_cast<CFTypeRef>(missingKey),
                            static_cast<CFTypeRef>(idKey)})
        CFRelease(owned);
    for (io_object_t object : {trackpad, port, ports}) EXPECT_EQ(IOObjectRelease(object), KERN_SUCCESS);
}

TEST_F(LinuxIOKit, StructureCallsReportTheSizeReturnedAndPassCodesThrough) {
    io_service_t control = serviceNamed("CorvaneInputControl");
    ASSERT_NE(control, IO_OBJECT_NULL);
    io_connect_t connection = IO_OBJECT_NULL;
    ASSERT_EQ(IOServiceOpen(control, mach_task_self(), 0, &connection), KERN_SUCCESS);

    struct Case {
        std::size_t room;
        kern_return_t result;
        std::size_t returned;
    };
    // The driver fills what its status block needs and refuses a buffer too small for it.
    for (const Case& c : {Case{200, KERN_SUCCESS, 112}, Case{112, KERN_SUCCESS, 112}, Case{4, kIOReturnBadArgument, 0}}) {
        std::uint8_t block[200] = {};
        std::size_t size = c.room;
        EXPECT_EQ(IOConnectCallStructMethod(connection, 2, nullptr, 0, block, &size), c.result) << "room " << c.room;
        EXPECT_EQ(size, c.returned) << "room " << c.room;
        EXPECT_EQ(block[0], c.returned ? 1 : 0);  // layout version, little-endian word 0
    }
    const std::uint8_t neutral[] = {0xFE, 0x43, 0x56};
    EXPECT_EQ(IOConnectCallStructMethod(connection, 0, neutral, sizeof neutral, nullptr, nullptr), KERN_SUCCESS);
    const std::uint8_t broken[] = {0xFE, 0x43};
    EXPECT_EQ(IOConnectCallStructMethod(connection, 0, broken, sizeof broken, nullptr, nullptr), kIOReturnBadArgument);
    EXPECT_EQ(IOServiceClose(connection), KERN_SUCCESS);

    io_connect_t other = IO_OBJECT_NULL;
    EXPECT_EQ(IOServiceOpen(control, mach_task_self(), 1, &other), kIOReturnBadArgument);
    EXPECT_EQ(other, IO_OBJECT_NULL);
    EXPECT_EQ(IOObjectRelease(control), KERN_SUCCESS);
}

TEST(LinuxIOKitCodes, RefusedOpenGivesTheDriversCode) {
    VirtualDriver driver{{"--fault-open", "kIOReturnNotPermitted"}};
    io_service_t control = serviceNamed("CorvaneInputControl");
    ASSERT_NE(control, IO_OBJECT_NULL);
    io_connect_t connection = IO_OBJECT_NULL;
    EXPECT_EQ(IOServiceOpen(control, mach_task_self(), 0, &connection), kIOReturnNotPermitted);
    EXPECT_STREQ(mach_error_string(kIOReturnNotPermitted), "(iokit/common) not permitted");
    EXPECT_EQ(mach_error_string(static_cast<mach_error_t>(0xe00002ff)), nullptr);
    EXPECT_EQ(IOObjectRelease(control), KERN_SUCCESS);
}

TEST(LinuxIOKitCodes, EmptyRegistryMatchesNothingAndStillConsumesTheDictionary) {
    ::unsetenv("CORVANE_IOKIT_SOCKET");
    io_iterator_t iterator = IO_OBJECT_NULL;
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceNameMatching("CorvaneInputControl"), &iterator),
              KERN_SUCCESS);
    EXPECT_EQ(IOIteratorNext(iterator), IO_OBJECT_NULL);
    EXPECT_EQ(IOObjectRelease(iterator), KERN_SUCCESS);
    EXPECT_EQ(serviceNamed("CorvaneInputControl"), IO_OBJECT_NULL);
}

// Each case ends its child process, which must end as a Mac would treat the misuse: an abort
// with the stand-in's report, or a failed run with the report at exit.
// Forked ("fast") death tests: the child uses the driver the fixture started, which must
// not hold the death test's own pipe open.
using LinuxIOKitDeathTest = LinuxIOKit;

io_connect_t openControl() {
    io_service_t control = serviceNamed("CorvaneInputControl");
    io_connect_t connection = IO_OBJECT_NULL;
    IOServiceOpen(control, mach_task_self(), 0, &connection);
    IOObjectRelease(control);
    return connection;
}

// Exits 0 when both calls on released handles failed.
void useReleasedHandles() {
    io_connect_t connection = openControl();
    IOServiceClose(connection);
    const std::uint8_t neutral[] = {0xFE, 0x43, 0x56};
    const bool callFailed =
        IOConnectCallStructMethod(connection, 0, neutral, sizeof neutral, nullptr, nullptr) != KERN_SUCCESS;
    io_service_t trackpad = serviceNamed("CorvaneVirtualTrackpad");
    IOObjectRelease(trackpad);
    std::uint64_t id = 0;
    std::exit(callFailed && IORegistryEntryGetRegistryEntryID(trackpad, &id) != KERN_SUCCESS ? 0 : 1);
}

// A misuse run in a child, and what the stand-in must report of it.
struct Misuse {
    const char* what;
    void (*run)();
    const char* report;
};

TEST_F(LinuxIOKitDeathTest, WhatAMacWouldCrashOnAborts) {
    const Misuse cases[] = {
        {"CFRelease(NULL)", [] { CFRelease(nullptr); }, "linux-iokit: fatal: CFRelease\\(NULL\\)"},
        {"a string released twice",
         [] {
             CFStringRef once = text("once");
             CFRelease(once);
             CFRelease(once);
         },
         "fatal: CFRelease on a released CFString"},
        // Matching consumed the dictionary even though it failed.
        {"a consumed dictionary released",
         [] {
             CFMutableDictionaryRef matching = IOServiceNameMatching("CorvaneInputControl");
             IOServiceGetMatchingServices(kIOMainPortDefault, matching, nullptr);
             CFRelease(matching);
         },
         "fatal: CFRelease on a released CFDictionary"},
        {"a service released twice",
         [] {
             io_service_t control = serviceNamed("CorvaneInputControl");
             IOObjectRelease(control);
             IOObjectRelease(control);
         },
         "fatal: IOObjectRelease on released or unknown handle"},
        {"a connection closed twice",
         [] {
             io_connect_t connection = openControl();
             IOServiceClose(connection);
             IOServiceClose(connection);
         },
         "IOServiceClose on released or unknown handle"},
    };
    for (const Misuse& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.run(), c.report);
    }
}

TEST_F(LinuxIOKitDeathTest, AReleasedHandleFailsAndTheRunFails) {
    EXPECT_EXIT(useReleasedHandles(), ::testing::ExitedWithCode(failedRun),
                "misuse: IOConnectCallStructMethod on released or unknown handle");
}

void giveEverythingBackAndExit() {
    CFRelease(text("given back"));
    IOObjectRelease(serviceNamed("CorvaneVirtualTrackpad"));
    IOServiceClose(openControl());
    std::exit(0);
}

TEST_F(LinuxIOKitDeathTest, ObjectsAliveAtExitFailTheRun) {
    const Misuse cases[] = {
        {"a string", [] { text("Corvane-DriverKit-Trackpad"); }, "leak: CFString \"Corvane-DriverKit-Trackpad\""},
        {"a service", [] { serviceNamed("CorvaneVirtualTrackpad"); }, "leak: io_service_t"},
        {"an open connection",
         [] {
             openControl();
         },
         "leak: io_connect_t"},
    };
    for (const Misuse& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT((c.run(), std::exit(0)), ::testing::ExitedWithCode(failedRun), c.report);
    }
    // Everything given back: the run ends as it would.
    EXPECT_EXIT(giveEverythingBackAndExit(), ::testing::ExitedWithCode(0), "");
}

} // namespace
