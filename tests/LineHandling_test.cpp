// Console lines through the runtime's handler, in-process: a fake console plays the bridge and
// recording endpoints stand in for the virtual trackpad and mouse.
#include "CorvaneInput/base/Hex.h"
#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInputCLI/process/RuntimeError.h"
#include "CorvaneInput/coordination/HelperStatus.h"
#include "CorvaneInputCLI/runtime/Runtime.h"
#include "support/CapturedOutput.h"
#include "support/FakeConsole.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace corvane;
using corvane::testing::CapturedOutput;
using corvane::testing::ConsoleRun;

namespace {

using Log = std::vector<std::string>;

// Trackpad payloads: header (button in bit 0) and one contact, touching or not.
const std::string restingFinger = "000000" "000080140a1e280100";
// Reports nothing held, so it is the report the tests below send to arm the trackpad.
const std::string liftedFinger = "000000" "000000000000000001";
const std::string mouseStill = "00000000000000";
// Differs from mouseStill only in bit 0 of the first byte, which lets a test tell this send in the
// log from the one that armed the mouse.
const std::string mouseClick = "01000000000000";

// Feeds one Runtime text lines, one at a time. A test calls start() first, because the other
// helpers dereference runtime. Each record built here takes the forwarder's token at that moment,
// so it still belongs to the stream after a restart has changed the token.
class LineHandling : public ::testing::Test {
protected:
    void start(bool dryRun = false, std::optional<std::string> pair = std::nullopt) {
        run = std::make_unique<ConsoleRun>(RunSettings{.dryRun = dryRun, .pair = std::move(pair)});
        // The first star gives the ConsoleRun and the second its Runtime, so this pointer is good
        // only while run is alive.
        runtime = &**run;
        log = run->endpoints;
    }

    // Capability, then the stream's first ready record.
    void streamReady() {
        runtime->handle("EVT capabilities combined=1");
        ready();
    }
    // Carries the sequence number without using it up: a ready record with 0 is followed by a
    // report that is also 0, then by 1.
    void ready() { runtime->handle(InputStreamRecord::ready(runtime->forwarder().token(), bridgeNow(), sequence).format()); }
    // Kind 2 is the trackpad and 3 the mouse. The record is formatted to text and handed over as a
    // line, so parsing is tested too. A failed ASSERT_TRUE leaves only this helper: the test goes
    // on without the record, and sequence has not moved.
    void report(std::uint8_t kind, std::uint8_t id, const std::string& hex) {
        const auto bytes = hexBytes(hex);
        ASSERT_TRUE(bytes) << hex;
        runtime->handle(InputStreamRecord::report(runtime->forwarder().token(), sequence++, bridgeNow(), kind, id, *bytes).format());
    }
    // A release uses up a sequence number just as a report does; reusing one would look like a
    // stream fault.
    void release(std::uint8_t kind) {
        runtime->handle(InputStreamRecord::release(runtime->forwarder().token(), sequence++, bridgeNow(), kind).format());
    }
    // The bridge's clock runs in step with ours.
    static std::uint64_t bridgeNow() { return platform::uptimeMicroseconds(); }

    std::unique_ptr<ConsoleRun> run;
    // Tests clear it after their setup, so that the comparison covers only what the last steps
    // caused.
    std::shared_ptr<Log> log;  // what the endpoints did
    Runtime* runtime = nullptr;
    std::uint32_t sequence = 0;
    CapturedOutput output;
};

// combined is what the conversation must hold after the line. singleDevice says that the line must
// also throw; when both are false, the line is passed over without an error.
struct CapabilityCase {
    std::string line;
    bool combined;
    bool singleDevice;
};

class Capability : public LineHandling, public ::testing::WithParamInterface<CapabilityCase> {};

// The state is checked after the throw as well, so a refused line must not leave combined set.
TEST_P(Capability, NeedsTheCombinedFieldExactly) {
    start(true);
    const CapabilityCase& c = GetParam();
    if (c.singleDevice) {
        try {
            runtime->handle(c.line);
            FAIL() << "no error for " << c.line;
        } catch (const RuntimeError& error) {
            EXPECT_EQ(error.description(),
                      "This Pico is running single-device firmware; install the combined-input image first.");
            EXPECT_EQ(error.state(), HelperStatus::State::otherFirmware);
        }
    } else {
        runtime->handle(c.line);
    }
    EXPECT_EQ(runtime->conversation().combined(), c.combined);
}

// Extra spaces and other fields around combined=1 do no harm, but the value must match whole:
// combined=10 is refused, not read as 1. A bare "EVT capabilities" and a name run together with
// its field do not throw.
INSTANTIATE_TEST_SUITE_P(
    Lines, Capability,
    ::testing::Values(CapabilityCase{"EVT capabilities combined=1", true, false},
                      CapabilityCase{"EVT capabilities version=3 trackpad=1 combined=1 mouse=1", true, false},
                      CapabilityCase{"EVT capabilities  combined=1 ", true, false},
                      CapabilityCase{"EVT capabilities combined=0", false, true},
                      CapabilityCase{"EVT capabilities combined=10", false, true},
                      CapabilityCase{"EVT capabilities version=3", false, true},
                      CapabilityCase{"EVT capabilities", false, false},
                      CapabilityCase{"EVT capabilitiescombined=1", false, false}));

// Without the capability line even a well-formed ready record and report are ignored, and they do
// not count as an interruption either.
TEST_F(LineHandling, InputBeforeTheCapabilityChangesNothing) {
    start();
    ready();
    report(2, 49, liftedFinger);
    EXPECT_EQ(runtime->forwarder().reports(), 0);
    EXPECT_EQ(runtime->forwarder().interruptions(), 0);
    EXPECT_TRUE(log->empty());
    EXPECT_TRUE(output.out().empty());
}

TEST_F(LineHandling, ADeviceStartsWithItsFirstReportThatHoldsNothing) {
    start();
    streamReady();
    EXPECT_EQ(output.outLines(), Log{"Combined input ready. A device starts once it reports nothing held."});

    report(2, 49, restingFinger);  // counted, not sent
    EXPECT_FALSE(runtime->forwarder().lane(PointerDevice::trackpad).armed);
    report(2, 49, liftedFinger);  // sent, and the trackpad is armed
    report(2, 49, restingFinger);  // armed: held reports go through
    report(2, 144, "0102");        // a report without a frame: counted only

    // Four reports were counted, but only the second and third reach the endpoint: the first came
    // before arming and the last has no frame.
    EXPECT_EQ(*log, (Log{"trackpad send " + liftedFinger, "trackpad send " + restingFinger}));
    EXPECT_EQ(runtime->forwarder().reports(), 4);
    EXPECT_EQ(runtime->forwarder().sent(), 2);
    EXPECT_EQ(runtime->forwarder().interruptions(), 0);
}

// The first two reports would arm both devices in a normal run, so the empty log comes from the
// dry run and not from devices still waiting.
TEST_F(LineHandling, ADryRunCountsEveryCheckedReportAndSendsNothing) {
    start(true);
    streamReady();
    report(2, 49, liftedFinger);
    report(3, 18, mouseStill);
    report(2, 49, restingFinger);
    EXPECT_EQ(runtime->forwarder().reports(), 3);
    EXPECT_EQ(runtime->forwarder().sent(), 0);
    EXPECT_TRUE(log->empty());
}

TEST_F(LineHandling, AReleaseDisarmsOnlyItsDevice) {
    start();
    streamReady();
    report(2, 49, liftedFinger);
    report(3, 18, mouseStill);
    // Drops the two sends that armed the devices.
    log->clear();

    release(2);
    report(2, 49, restingFinger);  // the trackpad waits for nothing held again
    report(3, 18, mouseClick);     // the mouse keeps forwarding

    EXPECT_EQ(*log, (Log{"trackpad reset", "mouse send " + mouseClick}));
    EXPECT_FALSE(runtime->forwarder().lane(PointerDevice::trackpad).armed);
    EXPECT_TRUE(runtime->forwarder().lane(PointerDevice::mouse).armed);
}

TEST_F(LineHandling, ALinkThatDropsResetsItsDeviceAndIsPrintedInTheForeground) {
    start();
    runtime->handle("EVT link device=trackpad connected=0");  // never linked: nothing to reset
    runtime->handle("EVT link device=mouse connected=1");
    // The reset needs an earlier connected=1 for the same device; the additional rssi field does
    // not hide the change.
    runtime->handle("EVT link device=mouse connected=0 rssi=-40");
    EXPECT_EQ(*log, Log{"mouse reset"});
    EXPECT_EQ(output.outLines(), (Log{"EVT link device=trackpad connected=0", "EVT link device=mouse connected=1",
                                      "EVT link device=mouse connected=0 rssi=-40"}));
}

TEST_F(LineHandling, AMalformedRecordRestartsTheStreamUnderANewToken) {
    start();
    streamReady();
    report(2, 49, liftedFinger);
    // Empties the list of commands sent so far, so that the check at the end sees only the off and
    // on pair.
    run->console.takeSent();
    const std::uint32_t old = runtime->forwarder().token();
    log->clear();

    // The token is the current one and only the payload "zz" is not hex, so it is the malformed
    // record, not an outdated token, that causes the restart.
    runtime->handle("EVT input 1 " + std::to_string(old) + " 1 2 2 49 zz");

    EXPECT_NE(runtime->forwarder().token(), old);
    EXPECT_EQ(runtime->forwarder().interruptions(), 1);
    // Both devices are reset although only the trackpad was armed, because the whole stream starts
    // over.
    EXPECT_EQ(*log, (Log{"trackpad reset", "mouse reset"}));
    EXPECT_FALSE(runtime->forwarder().lane(PointerDevice::trackpad).armed);
    EXPECT_EQ(output.outLines().back(), "Invalid input record discarded.");
    EXPECT_EQ(run->console.takeSent(),
              (Log{"input off " + std::to_string(old), "input on " + std::to_string(runtime->forwarder().token())}));
}

// Here the record itself is well formed and its contents are wrong. Such a report is not even
// counted, and the message names the device.
TEST_F(LineHandling, AReportThatFailsItsCheckIsDroppedAndRestartsTheStream) {
    start();
    streamReady();
    const std::uint32_t old = runtime->forwarder().token();
    // Two contacts with the same identifier (3).
    report(2, 49, "000000" "000000000000000013" "000000000000000003");
    EXPECT_EQ(runtime->forwarder().reports(), 0);
    EXPECT_EQ(runtime->forwarder().interruptions(), 1);
    EXPECT_NE(runtime->forwarder().token(), old);
    EXPECT_EQ(output.outLines().back(), "Invalid trackpad report discarded.");
}

TEST_F(LineHandling, AStreamFaultResetsWithoutAMessage) {
    start();
    streamReady();
    report(2, 49, liftedFinger);
    log->clear();
    // After report 0 the stream expects 1, so 5 leaves a gap.
    sequence = 5;  // a gap: the record is dropped and both devices let go
    report(2, 49, liftedFinger);
    EXPECT_EQ(*log, (Log{"trackpad reset", "mouse reset"}));
    EXPECT_EQ(runtime->forwarder().interruptions(), 1);
    EXPECT_EQ(output.outLines().size(), 1u);  // only the ready message
}

// The pairing command goes to the bridge even in a dry run, which holds back only what would go to
// the driver.
TEST_F(LineHandling, ARequestedPairingIsAskedForOnceWithTheFirstReadyRecord) {
    start(true, "trackpad");
    streamReady();
    ready();
    EXPECT_EQ(run->console.count("pair trackpad"), 1u) << ::testing::PrintToString(run->console.sent());
}

// Tab, escape and delete are removed, not replaced, so "pair.prompt" and "Enter" run together,
// while the two UTF-8 bytes of é survive. The unknown event is not printed at all.
TEST_F(LineHandling, PairingLinesAreShownWithoutControlCharacters) {
    start(true);
    runtime->handle("EVT pair.prompt\tEnter\x1b the code \x7f" "é");
    runtime->handle("EVT firmware version=2.1");
    runtime->handle("EVT other thing");
    EXPECT_EQ(output.outLines(), (Log{"EVT pair.promptEnter the code é", "EVT firmware version=2.1"}));
}

} // namespace
