/*
 * Exercises the driver's self-tests against an in-process fake whose counters each test scripts.
 * Selector 2 reads the counters, while selectors 0 and 1 carry a command to the trackpad and the
 * mouse. The verdict compares two readings and needs no driver; the neutral and watchdog tests
 * take one reading, send their commands, read again and judge the difference. Hooks on the fake
 * change its counters or refuse a call, and the tests then check the reported problems, the
 * recorded order of calls and that no client stays open.
 */
#include "CorvaneInput/driver/DriverStatus.h"
#include "support/FakeDriver.h"

#include <gtest/gtest.h>

#include <limits>

using namespace corvane;
using corvane::testing::FakeDriver;
using corvane::testing::RecordedCall;
using Bytes = std::vector<std::uint8_t>;
using Problems = DriverCheck::Problems;

namespace {

constexpr std::uint64_t maxWord = std::numeric_limits<std::uint64_t>::max();

const std::string stillDown = "The watchdog did not release the touch: it is still down.";

// Both ends of the range are allowed: the table accepts 500 and 750 and expects this text for 499
// and 751.
std::string releaseTime(std::uint64_t ms) {
    return "The watchdog released after " + std::to_string(ms) + " ms of silence, not 500 to 750.";
}

std::string acceptedOf(const std::string& count) {
    return "The driver accepted " + count + " frames of the 100 sent. Was the helper or the device also sending?";
}

} // namespace

TEST(DriverCheckVerdict, Table) {
    // Fields run present, accepted, refused, undelivered, watchdogReleases, lastReleaseMS. From
    // this reading to the good one, 100 frames are accepted and one release is added. The 999 here
    // lies outside 500 to 750 and yet the good case passes, so the release time is judged from the
    // later reading alone.
    const DriverStatus::Device before{true, 1000, 3, 4, 5, 999};
    // What a correct driver shows after the watchdog test; each case changes part of it.
    const DriverStatus::Device good{true, 1100, 3, 4, 6, 610};
    // Changes a fresh copy of the good reading, so no case leaks into the next.
    auto with = [&](auto change) {
        DriverStatus::Device after = good;
        change(after);
        return after;
    };
    struct Case {
        const char* name;
        DriverStatus::Device after;
        Problems problems;
    };
    // Expected lists are compared whole, so order matters and an extra problem fails the case. The
    // case where every rule fails gives 1099 - 1000 = 99 accepted, 5 - 3 = 2 refused, 5 - 4 = 1
    // undelivered and 5 - 5 = 0 releases. With no release counted, only the touch still being down
    // is told, not a time. An absent device yields its one message, whatever its counters hold.
    const Case cases[] = {
        {"correct driver", good, {}},
        {"release at 500", with([](auto& d) { d.lastReleaseMS = 500; }), {}},
        {"release at 750", with([](auto& d) { d.lastReleaseMS = 750; }), {}},
        {"release at 499", with([](auto& d) { d.lastReleaseMS = 499; }), {releaseTime(499)}},
        {"release at 751", with([](auto& d) { d.lastReleaseMS = 751; }), {releaseTime(751)}},
        {"never released", with([](auto& d) { d.watchdogReleases = 5; }), {stillDown}},
        {"released twice", with([](auto& d) { d.watchdogReleases = 7; }),
         {"The watchdog released 2 times, not once."}},
        {"one frame too many", with([](auto& d) { d.accepted = 1101; d.lastReleaseMS = 600; }), {acceptedOf("101")}},
        {"absent device", {false, 0, 99, 99, 0, 0}, {"The installed driver does not have this device."}},
        {"every rule fails, in order",
         with([](auto& d) { d.accepted = 1099; d.refused = 5; d.undelivered = 5; d.watchdogReleases = 5; }),
         {acceptedOf("99"), "The driver refused 2 frames.", "macOS did not take 1 frames.", stillDown}},
        {"counters that went down wrap", with([](auto& d) { d.accepted = 999; d.watchdogReleases = 4; }),
         {acceptedOf("18446744073709551615"), "The watchdog released 18446744073709551615 times, not once."}},
    };
    for (const auto& c : cases) EXPECT_EQ(DriverCheck::verdict(before, c.after, 100), c.problems) << c.name;

    // Differences are taken modulo 2^64, so a count that passes the top is still counted right.
    DriverStatus::Device nearTop = before;
    // This is 2^64 - 50, so fifty frames bring the counter round to 0 and fifty more to 50:
    // exactly the 100 sent.
    nearTop.accepted = maxWord - 49;
    DriverStatus::Device wrapped = good;
    wrapped.accepted = 50;
    EXPECT_EQ(DriverCheck::verdict(nearTop, wrapped, 100), Problems{});
}

TEST(DriverCheckRestingTouch, Bytes) {
    // These nine bytes are the same in each trackpad frame; only the three before them change with
    // the index. Read low byte first, those three hold 80 times the index: 1 gives 0x50, and 99
    // gives 7920, or 0x1EF0, stored as F0 1E 00. With the four leading bytes the frame is 16 long.
    const Bytes contact{0x00, 0x00, 0x80, 0x14, 0x0A, 0x1E, 0x28, 0x01, 0x00};
    auto trackpad = [&](std::uint8_t h0, std::uint8_t h1, std::uint8_t h2) {
        Bytes frame{0xFC, 0x43, 0x56, 0x31, h0, h1, h2};
        frame.insert(frame.end(), contact.begin(), contact.end());
        return frame;
    };
    EXPECT_EQ(DriverCheck::restingTouch(false, 0), trackpad(0x00, 0x00, 0x00));
    EXPECT_EQ(DriverCheck::restingTouch(false, 1), trackpad(0x50, 0x00, 0x00));
    EXPECT_EQ(DriverCheck::restingTouch(false, 99), trackpad(0xF0, 0x1E, 0x00));
    EXPECT_EQ(DriverCheck::restingTouch(false, 99).size(), 16u);

    // Four leading bytes, 13 zeros and 8 more make 25. Nothing in the mouse frame depends on the
    // index, so one expected value serves for 0, 1 and 99.
    Bytes mouse{0xFC, 0x43, 0x56, 0x12};
    mouse.insert(mouse.end(), 13, 0x00);
    mouse.insert(mouse.end(), {0x0A, 0x20, 0x03, 0x14, 0x0A, 0x05, 0x00, 0x40});
    ASSERT_EQ(mouse.size(), 25u);
    for (std::uint64_t index : {0u, 1u, 99u}) EXPECT_EQ(DriverCheck::restingTouch(true, index), mouse) << index;
}

TEST(DriverCheckNeutral, JudgesTheAcceptedCountOfTheTestedDevice) {
    struct Case {
        bool mouse;
        std::uint64_t before;
        std::uint64_t step;
        Problems problems;
    };
    const Case cases[] = {
        {false, 7, 1, {}},
        {true, 7, 1, {}},
        {false, 7, 0, {"The driver counted 0 accepted frames, not 1."}},
        {true, 7, 2, {"The driver counted 2 accepted frames, not 1."}},
    };
    for (const auto& c : cases) {
        FakeDriver driver;
        (c.mouse ? driver.state.mouse : driver.state.trackpad).accepted = c.before;
        // The command succeeds whatever the step, so the cases with steps 0 and 2 show that a
        // successful return is not enough: the count must rise by exactly one.
        driver.onCommand = [&](DriverStatus& s, const RecordedCall& call) {
            (call.selector == 1 ? s.mouse : s.trackpad).accepted += c.step;
            // Traffic on the other device must not count.
            (call.selector == 1 ? s.trackpad : s.mouse).accepted += 5;
            return iokit::kIOReturnSuccess;
        };
        EXPECT_EQ(DriverCheck::neutral(c.mouse), c.problems) << c.mouse << " +" << c.step;
        // The readings must enclose the command, or its effect would not show in their difference.
        // Stopping here on a mismatch also protects the indexing of the second call below.
        ASSERT_EQ(driver.selectors(), (std::vector<std::uint32_t>{2, c.mouse ? 1u : 0u, 2}));
        EXPECT_EQ(driver.registry.calls[1].input, (Bytes{0xFE, 0x43, 0x56}));
        EXPECT_EQ(driver.registry.openClients, 0);
    }
}

TEST(DriverCheckNeutral, ACountThatWentBackIsReportedAsSuch) {
    struct Case {
        std::uint64_t before;
        std::uint64_t after;
        std::string problem;
    };
    // Unlike the hundred-frame verdict, this check does not take a fall as wrapping. From the top
    // to 0 would be a step of 1 modulo 2^64, yet it must be told as going back. An unchanged count
    // is no fall and gets the ordinary message.
    const Case cases[] = {
        {7, 3, "The driver's accepted count went back from 7 to 3; was the driver restarted?"},
        // A counter at the top cannot honestly count one more.
        {maxWord, 0, "The driver's accepted count went back from 18446744073709551615 to 0; was the driver restarted?"},
        {maxWord, maxWord, "The driver counted 0 accepted frames, not 1."},
    };
    for (const auto& c : cases) {
        FakeDriver driver;
        driver.state.trackpad.accepted = c.before;
        driver.onCommand = [&](DriverStatus& s, const RecordedCall&) {
            s.trackpad.accepted = c.after;
            return iokit::kIOReturnSuccess;
        };
        EXPECT_EQ(DriverCheck::neutral(false), Problems{c.problem});
    }
}

TEST(DriverCheckNeutral, AFailedCommandIsAnError) {
    FakeDriver driver;
    // Refusing the command leaves nothing to judge: the error must reach the caller with its code
    // intact, no second reading is taken, and the connection is still closed.
    driver.onCommand = [](DriverStatus&, const RecordedCall&) { return iokit::kIOReturnBusy; };
    try {
        DriverCheck::neutral(true);
        FAIL() << "no error";
    } catch (const NativeDeviceError& e) {
        EXPECT_EQ(e.which(), NativeDeviceError::Case::io);
        EXPECT_EQ(e.code(), iokit::kIOReturnBusy);
    }
    EXPECT_EQ(driver.selectors(), (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ(driver.registry.openClients, 0);
}

TEST(DriverCheckWatchdog, RestsAHundredFramesThenJudgesTheRelease) {
    FakeDriver driver;
    // The old release time of 900 is out of range, so the test passes only if the later reading is
    // the one judged.
    driver.state.trackpad = {true, 40, 1, 2, 3, 900};
    int frames = 0;
    driver.onCommand = [&](DriverStatus& s, const RecordedCall& call) {
        ++frames;
        ++(call.selector == 1 ? s.mouse : s.trackpad).accepted;
        return iokit::kIOReturnSuccess;
    };
    // Plays the watchdog firing during the silence. The first reading finds no frames sent and
    // changes nothing; the one after the hundredth frame adds a single release at 610 ms.
    driver.onStatus = [&](DriverStatus& s) {
        if (frames == 100) {
            ++s.trackpad.watchdogReleases;
            s.trackpad.lastReleaseMS = 610;
        }
        return iokit::kIOReturnSuccess;
    };
    EXPECT_EQ(DriverCheck::watchdog(false), Problems{});

    const auto& calls = driver.registry.calls;
    // One reading, 100 frames and one reading. A 103rd call would mean a touch was lifted although
    // the watchdog had already released it.
    ASSERT_EQ(calls.size(), 102u);
    EXPECT_EQ(calls.front().selector, 2u);
    EXPECT_EQ(calls.back().selector, 2u);
    for (std::size_t i = 1; i <= 100; ++i) {
        EXPECT_EQ(calls[i].selector, 0u);
        EXPECT_EQ(calls[i].input, DriverCheck::restingTouch(false, i - 1)) << "frame " << i - 1;
    }
    EXPECT_EQ(driver.registry.openClients, 0);
}

// A driver whose watchdog never fires still holds the rested finger after the verdict: the
// test lifts it itself, on the tested device, and says so when it cannot.
TEST(DriverCheckWatchdog, AFailedTestLiftsItsTouch) {
    for (bool liftRefused : {false, true}) {
        FakeDriver driver;
        int frames = 0;
        driver.onCommand = [&](DriverStatus& s, const RecordedCall& call) {
            // Commands 1 to 100 are the resting frames, so number 101 is the lift and the only one
            // that can be refused. The fake never adds a release, which leaves the touch still
            // being down as the verdict's single problem.
            if (++frames > 100 && liftRefused) return iokit::kIOReturnNotPermitted;
            ++(call.selector == 1 ? s.mouse : s.trackpad).accepted;
            return iokit::kIOReturnSuccess;
        };
        const Problems problems = DriverCheck::watchdog(true);
        ASSERT_EQ(problems.size(), liftRefused ? 2u : 1u) << liftRefused;
        EXPECT_EQ(problems[0], stillDown);
        if (liftRefused) {
            // A refused lift is added to the problem list as text and not thrown, so the verdict
            // before it is kept.
            const std::string refusal =
                NativeDeviceError::io("Driver command 0xfe for the mouse", iokit::kIOReturnNotPermitted).description();
            EXPECT_EQ(problems[1], "The test's touch could not be lifted afterwards: " + refusal + ".");
        }
        const auto& calls = driver.registry.calls;
        ASSERT_EQ(calls.size(), 103u);
        EXPECT_EQ(calls[101].selector, 2u);  // the counters are read before the lift
        EXPECT_EQ(calls[102].selector, 1u);
        EXPECT_EQ(calls[102].input, (Bytes{0xFE, 0x43, 0x56}));
        EXPECT_EQ(driver.registry.openClients, 0);
    }
}

TEST(DriverCheckWatchdog, AFailedFrameEndsTheTestAtOnce) {
    FakeDriver driver;
    int frames = 0;
    // Only the third frame fails. The selectors below show one reading and three frames: nothing
    // is sent after the failure, and no second reading is taken.
    driver.onCommand = [&](DriverStatus&, const RecordedCall&) {
        return ++frames == 3 ? iokit::kIOReturnError : iokit::kIOReturnSuccess;
    };
    try {
        DriverCheck::watchdog(true);
        FAIL() << "no error";
    } catch (const NativeDeviceError& e) {
        EXPECT_EQ(e.code(), iokit::kIOReturnError);
    }
    EXPECT_EQ(driver.selectors(), (std::vector<std::uint32_t>{2, 1, 1, 1}));
    EXPECT_EQ(driver.registry.openClients, 0);
}

// A driver build without the tested device refuses every frame; the reading taken before the
// frames already says so, and that is the test's answer rather than the refusal.
TEST(DriverCheckWatchdog, AnAbsentDeviceEndsTheTestAtTheFirstReading) {
    for (bool mouse : {false, true}) {
        FakeDriver driver;
        (mouse ? driver.state.mouse : driver.state.trackpad).present = false;
        // Were a frame sent, this refusal would surface as an error and not as the expected
        // problem.
        driver.onCommand = [](DriverStatus&, const RecordedCall&) { return iokit::kIOReturnUnsupported; };
        EXPECT_EQ(DriverCheck::watchdog(mouse), Problems{"The installed driver does not have this device."}) << mouse;
        EXPECT_EQ(driver.selectors(), std::vector<std::uint32_t>{2}) << mouse;
        EXPECT_EQ(driver.registry.openClients, 0);
    }
}
