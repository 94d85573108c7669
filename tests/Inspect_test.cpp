#include "CorvaneInputCLI/inspection/Inspect.h"

#include "CorvaneInput/driver/DriverStatus.h"
#include "CorvaneInputCLI/process/RuntimeError.h"
#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/CapturedOutput.h"
#include "support/FakeDriver.h"

#include <gtest/gtest.h>

#include <optional>

using namespace corvane;
using corvane::testing::CapturedOutput;
using corvane::testing::FakeDriver;
using corvane::testing::RecordedCall;
using Arguments = std::vector<std::string>;

namespace {

const std::string usage = "Use --inspect neutral|watchdog [--mouse].";

// What one command left behind; captured only around the call so test failures still show.
struct Outcome {
    std::string out;
    std::string err;
    std::optional<RuntimeError> failure;
    std::optional<NativeDeviceError> driverError;
};

// Both error types end up in the outcome, while any other exception escapes and fails the test.
// The streams are read after the catch blocks, so text printed before a throw is kept too.
Outcome run(const Arguments& arguments) {
    Outcome outcome;
    CapturedOutput captured;
    try {
        inspect(arguments);
    } catch (const RuntimeError& e) {
        outcome.failure = e;
    } catch (const NativeDeviceError& e) {
        outcome.driverError = e;
    }
    outcome.out = captured.out();
    outcome.err = captured.err();
    return outcome;
}

std::string failureText(const Outcome& outcome) {
    // The placeholder makes a missing error show up as a text mismatch instead of reading an empty
    // optional.
    if (!outcome.failure) return "(no RuntimeError)";
    EXPECT_EQ(outcome.failure->state(), HelperStatus::State::searching);
    return outcome.failure->description();
}

} // namespace

TEST(Inspect, BadCommandLinesNeverReachTheDriver) {
    const Arguments cases[] = {
        {"--inspect"},
        {"--inspect", "neutral", "--mouse", "more"},
        {"--inspect", "neutral", "--trackpad"},
        {"--inspect", "--mouse", "neutral"},
        {"--inspect", "Neutral"},
        {"--inspect", "WATCHDOG", "--mouse"},
        {"--driver-status", "--mouse"},
        {"--driver-status", "--driver-status"},
    };
    for (const auto& arguments : cases) {
        // A new fake for each case, so the counts below belong to one command line alone.
        FakeDriver driver;
        const Outcome outcome = run(arguments);
        EXPECT_EQ(failureText(outcome), usage) << ::testing::PrintToString(arguments);
        EXPECT_EQ(driver.registry.opens, 0);
        EXPECT_TRUE(driver.registry.calls.empty());
        EXPECT_EQ(outcome.out + outcome.err, "");
    }
}

TEST(Inspect, DriverStatusPrintsOneJsonLine) {
    FakeDriver driver;
    driver.state.trackpad = {true, 101, 0, 0, 1, 610};
    const Outcome outcome = run({"--driver-status"});
    EXPECT_FALSE(outcome.failure || outcome.driverError);
    EXPECT_EQ(outcome.out, driver.state.json() + "\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(driver.registry.openClients, 0);
}

TEST(Inspect, PassingNeutralPrintsTheSummaryThenPassed) {
    // The first argument is not looked at again: "--driver-status neutral" is the same request.
    for (const char* first : {"--inspect", "--driver-status"}) {
        FakeDriver driver;
        const Outcome outcome = run({first, "neutral"});
        EXPECT_FALSE(outcome.failure || outcome.driverError) << first;
        // Selector 2 reads the status and 0 carries the trackpad frame: one read before the frame,
        // two after it.
        EXPECT_EQ(driver.selectors(), (std::vector<std::uint32_t>{2, 0, 2, 2}));
        EXPECT_EQ(driver.state.trackpad.accepted, 1u);
        EXPECT_EQ(outcome.out, driver.state.summary() + "\nPASSED: the driver took the frame.\n");
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(driver.registry.openClients, 0);
    }
}

TEST(Inspect, ProblemsFailAfterTheSummary) {
    FakeDriver driver;
    // Reports success but leaves the status untouched, so the accepted count stays 0 where the
    // check wants 1.
    driver.onCommand = [](DriverStatus&, const RecordedCall&) { return iokit::kIOReturnSuccess; };
    const Outcome outcome = run({"--inspect", "neutral", "--mouse"});
    EXPECT_EQ(failureText(outcome), "FAILED. The driver counted 0 accepted frames, not 1.");
    EXPECT_EQ(driver.selectors(), (std::vector<std::uint32_t>{2, 1, 2, 2}));
    // The summary is already out when the error is thrown, and no PASSED line follows it.
    EXPECT_EQ(outcome.out, driver.state.summary() + "\n");
}

TEST(Inspect, DriverErrorsPassThroughUnchanged) {
    const Arguments forms[] = {{"--driver-status"}, {"--inspect", "neutral"}, {"--inspect", "watchdog", "--mouse"}};
    for (const auto& arguments : forms) {
        corvane::testing::FakeRegistry registry;  // no driver published
        const Outcome outcome = run(arguments);
        ASSERT_TRUE(outcome.driverError) << ::testing::PrintToString(arguments);
        EXPECT_EQ(outcome.driverError->which(), NativeDeviceError::Case::notFound);
        EXPECT_EQ(outcome.driverError->service(), "CorvaneInputControl");
        EXPECT_EQ(outcome.out + outcome.err, "");
    }
}

TEST(Inspect, AFailingSummaryReadEndsAPassedTest) {
    FakeDriver driver;
    int reads = 0;
    // Only the third read fails. The first two surround the frame and succeed, so the check itself
    // has passed by then.
    driver.onStatus = [&](DriverStatus&) { return ++reads == 3 ? iokit::kIOReturnBusy : iokit::kIOReturnSuccess; };
    const Outcome outcome = run({"--inspect", "neutral"});
    ASSERT_TRUE(outcome.driverError);
    EXPECT_EQ(outcome.driverError->operation(), "Driver status");
    EXPECT_EQ(outcome.driverError->code(), iokit::kIOReturnBusy);
    // Neither the summary nor PASSED may appear when the read behind the summary fails.
    EXPECT_EQ(outcome.out, "");
}
