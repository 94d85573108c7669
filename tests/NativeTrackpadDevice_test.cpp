/*
 * Checks the driver side of the helper against a fake registry that records each call and can
 * refuse it. A native device first finds its service and checks the identity, then opens the
 * control connection, sends the neutral command and looks for Apple's multitouch driver; after
 * that it forwards frames, and it lets go when destroyed. The tests stop this path at each stage
 * and look at the error, the recorded bytes and the number of clients still open. The fake is
 * never passed to the devices, so it has to be created before them and outlive them, which the
 * order of declarations in each test ensures.
 */
#include "CorvaneInput/driver/NativeMouseDevice.h"
#include "CorvaneInput/driver/NativeTrackpadDevice.h"
#include "CorvaneInput/stream/PointerFrame.h"
#include "support/FakeRegistry.h"

#include <gtest/gtest.h>

#include <optional>

using namespace corvane;
using corvane::testing::FakeRegistry;
using corvane::testing::RecordedCall;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The complete neutral command. A frame command starts with 0xFC instead and continues after the
// same two bytes with a report number, 0x31 for the trackpad or 0x12 for the mouse, and the
// report.
const Bytes neutral{0xFE, 0x43, 0x56};

// Runs `make` and returns the NativeDeviceError it throws; fails the test when none is thrown.
template <typename Make> NativeDeviceError thrownBy(Make make) {
    // Only NativeDeviceError is caught; any other exception leaves this function and fails the
    // test by itself.
    try {
        make();
    } catch (const NativeDeviceError& error) {
        return error;
    }
    // Does not end the test, so a value still has to be returned below.
    ADD_FAILURE() << "no NativeDeviceError";
    // Only a placeholder: the test has already failed, even if the caller happens to expect this
    // very case.
    return NativeDeviceError::notEntitled();
}

// A registry whose multitouch driver appears below a service only after it has been
// searched a number of times, as macOS attaches it some time after the device appears.
class LateAttachRegistry : public FakeRegistry {
public:
    // Searches below any other service are neither counted nor changed.
    iokit::ServiceId attachBelow = 0;
    // The number of the search that first finds the driver, counted from 1. Left at 0 it is never
    // reached, so nothing attaches.
    int searchesBeforeAttach = 0;
    int searches = 0;

    iokit::IOReturn descendants(iokit::ServiceId id, const std::string& className,
                                std::vector<iokit::Descendant>& entries) override {
        // The id is compared first, so ++searches runs only for the watched service. Testing for
        // equality adds the driver just once, and adding it before the base class searches lets
        // this same call find it: with 4, searches 1 to 3 come back without it and the fourth has
        // it.
        if (id == attachBelow && ++searches == searchesBeforeAttach)
            add("AppleMultitouchDevice", {"AppleMultitouchDevice"}, {}, attachBelow);
        return FakeRegistry::descendants(id, className, entries);
    }
};

// Adds only the trackpad's service, without CorvaneInputControl. That is enough for a
// DriverDevice, which looks up and checks a service but opens no connection.
iokit::ServiceId addTrackpad(FakeRegistry& fake, std::map<std::string, iokit::Property> properties) {
    return fake.add("CorvaneVirtualTrackpad", {"IOHIDDevice"}, std::move(properties));
}

// Class name, serial number, vendor ID and product ID. The serial number picks the service among
// those of the class; the two IDs are then checked on the one picked.
const DriverDevice::Identity trackpadIdentity{"CorvaneVirtualTrackpad", "Corvane-DriverKit-Trackpad", 1452, 804};

} // namespace

TEST(NativeDeviceError, TextsAreExact) {
    struct Case {
        NativeDeviceError error;
        NativeDeviceError::Case which;
        std::string text;
    };
    // An IOReturn is shown as eight hex digits and as a signed decimal number: 0xe00002e2 has its
    // top bit set and reads -536870174, while 0x1234 is padded to 0x00001234 and reads 4660. A
    // code without a known text becomes "unknown error".
    const Case cases[] = {
        {NativeDeviceError::notFound("CorvaneInputControl"), NativeDeviceError::Case::notFound,
         "The Corvane driver is not installed, not active, or older than this helper (no CorvaneInputControl)"},
        {NativeDeviceError::unexpectedIdentity("CorvaneVirtualTrackpad"), NativeDeviceError::Case::unexpectedIdentity,
         "CorvaneVirtualTrackpad does not have the wired device's vendor and product IDs"},
        {NativeDeviceError::nativeNotReady("CorvaneVirtualTrackpad"), NativeDeviceError::Case::nativeNotReady,
         "macOS did not attach its multitouch driver (AppleMultitouchDevice) to CorvaneVirtualTrackpad within 3 "
         "seconds"},
        {NativeDeviceError::notEntitled(), NativeDeviceError::Case::notEntitled,
         "macOS refused the helper's connection to the driver: this copy of Corvane is not signed to use it"},
        {NativeDeviceError::io("Driver status", iokit::kIOReturnNotPermitted), NativeDeviceError::Case::io,
         "Driver status failed: IOReturn 0xe00002e2 (-536870174): (iokit/common) not permitted"},
        {NativeDeviceError::io("Driver status", 0x1234), NativeDeviceError::Case::io,
         "Driver status failed: IOReturn 0x00001234 (4660): unknown error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.which(), c.which);
        EXPECT_EQ(c.error.description(), c.text);
        // what() must give the same text as description(), so a handler that knows only
        // std::exception prints the full message.
        EXPECT_STREQ(c.error.what(), c.text.c_str());
    }
    // The operation and the code stay readable on their own, so a caller need not take the message
    // apart.
    auto io = NativeDeviceError::io("IORegistryEntryCreateIterator", iokit::kIOReturnError);
    EXPECT_EQ(io.operation(), "IORegistryEntryCreateIterator");
    EXPECT_EQ(io.code(), iokit::kIOReturnError);
    EXPECT_EQ(NativeDeviceError::notFound("CorvaneVirtualMouse").service(), "CorvaneVirtualMouse");
}

TEST(DriverConnection, WithoutControlServiceIsNotFound) {
    FakeRegistry fake;
    // A trackpad service alone does not count as a driver that can be used: the connection goes
    // through the control service, and the error names that one.
    fake.add("CorvaneVirtualTrackpad");
    auto error = thrownBy([] { DriverConnection connection; });
    EXPECT_EQ(error.which(), NativeDeviceError::Case::notFound);
    EXPECT_EQ(error.description(),
              "The Corvane driver is not installed, not active, or older than this helper (no CorvaneInputControl)");
    // The search failed, so no open was even attempted.
    EXPECT_EQ(fake.opens, 0);
}

TEST(DriverConnection, OpenRefusalsMapToTheirCases) {
    struct Case {
        iokit::IOReturn result;
        NativeDeviceError::Case which;
        std::string text;
    };
    // Two different refusals, not permitted and not privileged, become the one notEntitled case
    // with its own advice. Other results keep their code in an io error that names the service.
    const Case cases[] = {
        {iokit::kIOReturnNotPermitted, NativeDeviceError::Case::notEntitled,
         "macOS refused the helper's connection to the driver: this copy of Corvane is not signed to use it"},
        {iokit::kIOReturnNotPrivileged, NativeDeviceError::Case::notEntitled,
         "macOS refused the helper's connection to the driver: this copy of Corvane is not signed to use it"},
        {iokit::kIOReturnBusy, NativeDeviceError::Case::io,
         "IOServiceOpen(CorvaneInputControl) failed: IOReturn 0xe00002d5 (-536870187): (iokit/common) device busy"},
        {iokit::kIOReturnBadArgument, NativeDeviceError::Case::io,
         "IOServiceOpen(CorvaneInputControl) failed: IOReturn 0xe00002c2 (-536870206): (iokit/common) invalid "
         "argument"},
    };
    for (const auto& c : cases) {
        FakeRegistry fake;
        fake.publishDriver();
        fake.openResult = c.result;
        auto error = thrownBy([] { DriverConnection connection; });
        EXPECT_EQ(error.which(), c.which) << c.text;
        EXPECT_EQ(error.description(), c.text);
        // A refused open must leave no client behind.
        EXPECT_EQ(fake.openClients, 0);
    }
}

TEST(DriverConnection, FailedCommandNamesItAndLeavesConnectionUsable) {
    FakeRegistry fake;
    fake.publishDriver();
    int refusals = 1;
    fake.onCall = [&](const RecordedCall&, Bytes&) {
        // The counter is compared before it is lowered: the first call sees 1 and is refused, the
        // second sees 0 and succeeds.
        return refusals-- > 0 ? iokit::kIOReturnBadArgument : iokit::kIOReturnSuccess;
    };
    DriverConnection connection;
    const Bytes mouseFrame{0xFC, 0x43, 0x56, 0x12, 0, 0, 0, 0, 0, 0, 0};
    auto error = thrownBy([&] { connection.send(mouseFrame, DriverConnection::Device::mouse); });
    EXPECT_EQ(error.which(), NativeDeviceError::Case::io);
    // The 0xfc in the text is the first byte of the command, and the device comes from the
    // argument to send.
    EXPECT_EQ(error.description(),
              "Driver command 0xfc for the mouse failed: IOReturn 0xe00002c2 (-536870206): (iokit/common) invalid "
              "argument");

    connection.send(neutral, DriverConnection::Device::trackpad);
    // The fake records the refused call too, hence two entries. The selector tells the devices
    // apart: 1 is the mouse, 0 the trackpad.
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[0].selector, 1u);
    EXPECT_EQ(fake.calls[0].input, mouseFrame);
    EXPECT_EQ(fake.calls[1].selector, 0u);
    EXPECT_EQ(fake.calls[1].input, neutral);
    // Still the one client from the start, so the refusal neither closed the connection nor opened
    // another.
    EXPECT_EQ(fake.openClients, 1);
}

TEST(DriverConnection, EachConnectionIsItsOwnClientClosedOnDestruction) {
    FakeRegistry fake;
    fake.publishDriver();
    {
        DriverConnection first;
        DriverConnection second;
        // Two connections in one process share nothing, so closing one cannot cut off the other.
        EXPECT_EQ(fake.openClients, 2);
    }
    EXPECT_EQ(fake.openClients, 0);
}

TEST(DriverDevice, ChoosesTheServiceWithTheExpectedSerialNumber) {
    FakeRegistry fake;
    // The first two services have the right vendor and product IDs and come earlier, yet must be
    // skipped: one has no serial number, the other has a number where a string is expected.
    addTrackpad(fake, {{"VendorID", std::int64_t{1452}}, {"ProductID", std::int64_t{804}}});
    addTrackpad(fake, {{"SerialNumber", std::int64_t{7}}, {"VendorID", std::int64_t{1452}},
                       {"ProductID", std::int64_t{804}}});
    auto wanted = addTrackpad(fake, {{"SerialNumber", std::string("Corvane-DriverKit-Trackpad")},
                                     {"VendorID", std::int64_t{1452}},
                                     {"ProductID", std::int64_t{804}}});
    DriverDevice device(trackpadIdentity);
    EXPECT_EQ(device.service(), wanted);
}

TEST(DriverDevice, WrongIdentityOfTheChosenServiceIsNotPassedOver) {
    // Each entry has the right serial number and one fault: product 803 instead of 804, no vendor
    // ID, or a vendor ID stored as a string. A value of the wrong type counts as a mismatch and is
    // not converted.
    const std::map<std::string, iokit::Property> faulty[] = {
        {{"SerialNumber", std::string("Corvane-DriverKit-Trackpad")}, {"VendorID", std::int64_t{1452}},
         {"ProductID", std::int64_t{803}}},
        {{"SerialNumber", std::string("Corvane-DriverKit-Trackpad")}, {"ProductID", std::int64_t{804}}},
        {{"SerialNumber", std::string("Corvane-DriverKit-Trackpad")}, {"VendorID", std::string("1452")},
         {"ProductID", std::int64_t{804}}},
    };
    for (const auto& properties : faulty) {
        FakeRegistry fake;
        addTrackpad(fake, properties);
        // A later, perfect service is not tried.
        addTrackpad(fake, {{"SerialNumber", std::string("Corvane-DriverKit-Trackpad")},
                           {"VendorID", std::int64_t{1452}},
                           {"ProductID", std::int64_t{804}}});
        auto error = thrownBy([] { DriverDevice device(trackpadIdentity); });
        EXPECT_EQ(error.which(), NativeDeviceError::Case::unexpectedIdentity);
        EXPECT_EQ(error.description(),
                  "CorvaneVirtualTrackpad does not have the wired device's vendor and product IDs");
    }
}

TEST(DriverDevice, NoServiceWithTheSerialNumberIsNotFound) {
    FakeRegistry fake;
    // The class matches but the serial number is the mouse's. With no service picked, the IDs are
    // never compared, so the result is notFound and not unexpectedIdentity.
    addTrackpad(fake, {{"SerialNumber", std::string("Corvane-DriverKit-Mouse")}});
    auto error = thrownBy([] { DriverDevice device(trackpadIdentity); });
    EXPECT_EQ(error.which(), NativeDeviceError::Case::notFound);
    EXPECT_EQ(error.service(), "CorvaneVirtualTrackpad");
}

TEST(DriverDevice, RegistryFailuresAreIoErrors) {
    FakeRegistry fake;
    fake.publishDriver();
    fake.matchResult = iokit::kIOReturnError;
    auto error = thrownBy([] { DriverDevice device(trackpadIdentity); });
    EXPECT_EQ(error.which(), NativeDeviceError::Case::io);
    EXPECT_EQ(error.description(),
              "IOServiceGetMatchingServices failed: IOReturn 0xe00002bc (-536870212): (iokit/common) general error");

    fake.matchResult = iokit::kIOReturnSuccess;
    DriverDevice device(trackpadIdentity);
    // Set only after construction, so that the failure belongs to the search for the multitouch
    // driver.
    fake.descendantsResult = iokit::kIOReturnUnsupported;
    // A registry failure during the search is thrown at once; returning false would make it look
    // like a driver that has not attached yet.
    error = thrownBy([&] { device.hasNativeDevice(1.0); });
    EXPECT_EQ(error.operation(), "IORegistryEntryCreateIterator");
    EXPECT_EQ(error.code(), iokit::kIOReturnUnsupported);
}

TEST(DriverDevice, FindsMultitouchDriverDeeperInTheTree) {
    FakeRegistry fake;
    auto trackpad = addTrackpad(fake, {{"SerialNumber", std::string("Corvane-DriverKit-Trackpad")},
                                       {"VendorID", std::int64_t{1452}},
                                       {"ProductID", std::int64_t{804}}});
    // Puts an interface between the trackpad and the multitouch driver. A search of direct
    // children alone would miss the driver.
    auto middle = fake.add("IOHIDInterface", {"IOHIDInterface"}, {}, trackpad);
    DriverDevice device(trackpadIdentity);
    EXPECT_FALSE(device.hasNativeDevice(0.0));
    fake.add("AppleMultitouchDevice", {"IOService", "AppleMultitouchDevice"}, {}, middle);
    // The same device object now finds it, so each call searches again and an earlier false is not
    // kept.
    EXPECT_TRUE(device.hasNativeDevice(1.0));
}

TEST(NativeTrackpadDevice, ConstructionNeutralisesTheTrackpad) {
    FakeRegistry fake;
    fake.publishDriver();
    NativeTrackpadDevice trackpad;
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].selector, 0u);
    EXPECT_EQ(fake.calls[0].input, neutral);
    // Before any frame was accepted the remembered header is all zero.
    EXPECT_EQ(trackpad.neutralHeader(), (std::array<std::uint8_t, 3>{0, 0, 0}));
}

TEST(NativeTrackpadDevice, WaitsForAMultitouchDriverThatAttachesLate) {
    LateAttachRegistry fake;
    // The first flag is for the trackpad's multitouch driver, the second for the mouse's; here
    // only the trackpad lacks one.
    fake.publishDriver(false, true);
    std::vector<iokit::ServiceId> services;
    fake.matchName("CorvaneVirtualTrackpad", services);
    // at() throws if the trackpad was not published, where operator[] would read past the end.
    fake.attachBelow = services.at(0);
    fake.searchesBeforeAttach = 4;
    NativeTrackpadDevice trackpad;
    // Exactly four: the wait ends with the search that succeeds.
    EXPECT_EQ(fake.searches, 4);
}

TEST(NativeTrackpadDevice, WithoutMultitouchDriverConstructionFailsAndClosesTheConnection) {
    FakeRegistry fake;
    fake.publishDriver(false, true);
    auto error = thrownBy([] { NativeTrackpadDevice trackpad; });
    EXPECT_EQ(error.which(), NativeDeviceError::Case::nativeNotReady);
    EXPECT_EQ(error.description(),
              "macOS did not attach its multitouch driver (AppleMultitouchDevice) to CorvaneVirtualTrackpad within "
              "3 seconds");
    // The destructor of an object does not run when its constructor throws, but the parts already
    // built are destroyed, and that closes the connection.
    EXPECT_EQ(fake.openClients, 0);
    EXPECT_EQ(fake.calls.size(), 1u);  // the neutral command only; a failed endpoint sends nothing on its way out
}

TEST(NativeTrackpadDevice, RefusedNeutralCommandFailsConstruction) {
    FakeRegistry fake;
    fake.publishDriver();
    // Refuses the very first command, so construction stops there and the connection is closed
    // again.
    fake.onCall = [](const RecordedCall&, Bytes&) { return iokit::kIOReturnNotOpen; };
    auto error = thrownBy([] { NativeTrackpadDevice trackpad; });
    EXPECT_EQ(error.description(),
              "Driver command 0xfe for the trackpad failed: IOReturn 0xe00002cd (-536870195): (iokit/common) device "
              "not open");
    EXPECT_EQ(fake.openClients, 0);
}

TEST(NativeTrackpadDevice, NeutralHeaderFollowsOnlyAcceptedFrames) {
    FakeRegistry fake;
    fake.publishDriver();
    // Holds the result for one call only: the handler resets it after use, and later calls succeed
    // again.
    std::optional<iokit::IOReturn> nextResult;
    fake.onCall = [&](const RecordedCall&, Bytes&) {
        auto result = nextResult.value_or(iokit::kIOReturnSuccess);
        nextResult.reset();
        return result;
    };
    NativeTrackpadDevice trackpad;
    trackpad.reset();
    // The trackpad's reset is a frame with only the remembered header and no contacts, not the
    // 0xFE command that construction sends.
    EXPECT_EQ(fake.calls.back().input, (Bytes{0xFC, 0x43, 0x56, 0x31, 0x00, 0x00, 0x00}));

    // Three header bytes and one contact of nine.
    const Bytes touching{0x0F, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8, 0x01};
    trackpad.send(PointerFrame::trackpad(touching));
    Bytes expected{0xFC, 0x43, 0x56, 0x31};
    expected.insert(expected.end(), touching.begin(), touching.end());
    EXPECT_EQ(fake.calls.back().selector, 0u);
    EXPECT_EQ(fake.calls.back().input, expected);
    // The low three bits of the first byte are cleared and the rest is kept, so 0x0F becomes 0x08;
    // the other two bytes are taken over unchanged.
    EXPECT_EQ(trackpad.neutralHeader(), (std::array<std::uint8_t, 3>{0x08, 0x12, 0x34}));

    // Rejected by the driver: the header stays.
    nextResult = iokit::kIOReturnBadArgument;
    // A valid frame with a header and no contacts. Had it been remembered despite the refusal, the
    // neutral header would now be F0 99 99.
    auto error = thrownBy([&] { trackpad.send(PointerFrame::trackpad(Bytes{0xF1, 0x99, 0x99})); });
    EXPECT_EQ(error.operation(), "Driver command 0xfc for the trackpad");
    EXPECT_EQ(trackpad.neutralHeader(), (std::array<std::uint8_t, 3>{0x08, 0x12, 0x34}));

    // Invalid report: nothing sent, the header stays.
    const auto callsBefore = fake.calls.size();
    // Four bytes are a header and one byte over, which is no whole contact.
    EXPECT_THROW(trackpad.send(PointerFrame::trackpad(Bytes{0xF1, 0x99, 0x99, 0x00})), InputDecodeError);
    EXPECT_EQ(fake.calls.size(), callsBefore);
    EXPECT_EQ(trackpad.neutralHeader(), (std::array<std::uint8_t, 3>{0x08, 0x12, 0x34}));

    trackpad.reset();
    // What counts in the end is what goes out: the reset repeats the header of the last frame the
    // driver accepted.
    EXPECT_EQ(fake.calls.back().input, (Bytes{0xFC, 0x43, 0x56, 0x31, 0x08, 0x12, 0x34}));
}

TEST(NativeTrackpadDevice, DestructionSendsTheNeutralHeaderAndIgnoresRefusal) {
    FakeRegistry fake;
    fake.publishDriver();
    {
        NativeTrackpadDevice trackpad;
        trackpad.send(PointerFrame::trackpad(Bytes{0x29, 0x00, 0x01}));
    }
    // 0x29 loses its lowest bit and becomes 0x28. The scope has ended, so the last call is the one
    // the destructor made.
    EXPECT_EQ(fake.calls.back().input, (Bytes{0xFC, 0x43, 0x56, 0x31, 0x28, 0x00, 0x01}));
    EXPECT_EQ(fake.openClients, 0);

    {
        NativeTrackpadDevice trackpad;
        // Installed after construction, so only the destructor's command is refused. An exception
        // leaving a destructor would end the process, so the refusal has to be swallowed there.
        fake.onCall = [](const RecordedCall&, Bytes&) { return iokit::kIOReturnError; };
    }
    EXPECT_EQ(fake.openClients, 0);
}

TEST(NativeTrackpadDevice, EncodeValidatesWithoutSending) {
    // Left empty: encode needs neither a service nor a connection, and the last check shows that
    // it made no call.
    FakeRegistry fake;
    const auto bytesOf = [](const FrameCommand& command) { return Bytes(command.bytes().begin(), command.bytes().end()); };
    EXPECT_EQ(bytesOf(NativeTrackpadDevice::encode(PointerFrame::trackpad(Bytes{1, 2, 3}))),
              (Bytes{0xFC, 0x43, 0x56, 0x31, 1, 2, 3}));
    // The frame type itself refuses wrong lengths: a trackpad report needs its three header bytes,
    // and a mouse report has seven.
    EXPECT_THROW(PointerFrame::trackpad(Bytes{1, 2}), InputDecodeError);
    EXPECT_EQ(bytesOf(NativeMouseDevice::encode(PointerFrame::mouse(Bytes{1, 2, 3, 4, 5, 6, 7}))),
              (Bytes{0xFC, 0x43, 0x56, 0x12, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_THROW(PointerFrame::mouse(Bytes{1, 2, 3}), InputDecodeError);
    EXPECT_TRUE(fake.calls.empty());
}

TEST(NativeMouseDevice, SendsOnTheMouseSelectorAndResetsWithTheNeutralCommand) {
    FakeRegistry fake;
    fake.publishDriver();
    {
        NativeMouseDevice mouse;
        EXPECT_TRUE(mouse.multitouch());
        const Bytes report{0x01, 2, 3, 4, 5, 6, 7};
        mouse.send(PointerFrame::mouse(report));
        mouse.reset();
        // One byte short. It throws while the device is alive and must add no entry to the calls
        // compared below.
        EXPECT_THROW(mouse.send(PointerFrame::mouse(Bytes{1, 2, 3, 4, 5, 6})), InputDecodeError);
    }
    // The mouse has no header to remember, so construction, reset and destruction all send the
    // same neutral command.
    const std::vector<std::pair<std::uint32_t, Bytes>> expected{
        {1, neutral},
        {1, {0xFC, 0x43, 0x56, 0x12, 0x01, 2, 3, 4, 5, 6, 7}},
        {1, neutral},
        {1, neutral},  // destruction
    };
    // Has to be an ASSERT: the loop indexes calls by the expected length and would read past the
    // end of a shorter list.
    ASSERT_EQ(fake.calls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(fake.calls[i].selector, expected[i].first) << i;
        EXPECT_EQ(fake.calls[i].input, expected[i].second) << i;
    }
    EXPECT_EQ(fake.openClients, 0);
}

// Unlike the trackpad, the mouse does without the multitouch driver: construction succeeds, and
// multitouch() tells the caller that it is absent.
TEST(NativeMouseDevice, WithoutMultitouchDriverIsStillConstructed) {
    FakeRegistry fake;
    fake.publishDriver(true, false);
    NativeMouseDevice mouse;
    EXPECT_FALSE(mouse.multitouch());
}

TEST(NativeMouseDevice, IdentityOfTheMouseIsChecked) {
    FakeRegistry fake;
    fake.add("CorvaneInputControl");
    // The serial number and vendor ID are right, but 804 is the trackpad's product ID.
    fake.add("CorvaneVirtualMouse", {"IOHIDDevice"},
             {{"SerialNumber", std::string("Corvane-DriverKit-Mouse")},
              {"VendorID", std::int64_t{1452}},
              {"ProductID", std::int64_t{804}}});
    auto error = thrownBy([] { NativeMouseDevice mouse; });
    EXPECT_EQ(error.description(), "CorvaneVirtualMouse does not have the wired device's vendor and product IDs");
    // The control service is there, so zero opens shows that the identity is checked before the
    // connection is made.
    EXPECT_EQ(fake.opens, 0);
}
