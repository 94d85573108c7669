// Messages that name what they are about: a dead IOKit socket is said before the missing driver
// or bridge it explains, in every mode; --inspect says when a service sends to the same driver.
#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/Rig.h"
#include "support/ScriptedBridge.h"
#include "support/TemporaryStateDirectory.h"

#include <csignal>
#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

struct DeadSocketCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string consequence;  // how the line after the cause begins
};

class DeadIOKitSocket : public ::testing::TestWithParam<DeadSocketCase> {};

TEST_P(DeadIOKitSocket, IsSaidBeforeWhatItCauses) {
    TemporaryStateDirectory state;
    const std::string socket = state.file("no-iokit.sock");
    ChildProcess helper(helperProgram, GetParam().arguments, {{"CORVANE_IOKIT_SOCKET", socket}});
    const std::string cause = "CorvaneInput: Cannot reach the simulated IOKit at CORVANE_IOKIT_SOCKET=" + socket +
                              " (No such file or directory), so no driver or bridge can be found.";
    // The service says it on its first pass and goes on trying.
    ASSERT_TRUE(helper.waitForStderr(GetParam().consequence, 10s)) << helper.text(ChildProcess::Stream::err);
    helper.sendSignal(SIGTERM);
    helper.waitForExit(10s);
    const auto& err = helper.lines(ChildProcess::Stream::err);
    ASSERT_GE(err.size(), 2u) << helper.text(ChildProcess::Stream::err);
    EXPECT_EQ(err[0], cause);
    EXPECT_TRUE(err[1].starts_with(GetParam().consequence)) << helper.text(ChildProcess::Stream::err);
}

const std::string noDriver = "CorvaneInput: The Corvane driver is not installed, not active, or older than this helper";

INSTANTIATE_TEST_SUITE_P(
    Modes, DeadIOKitSocket,
    ::testing::Values(DeadSocketCase{"Foreground", {"--port", "/dev/null"}, noDriver},
                      DeadSocketCase{"Service", {"--service", "--port", "/dev/null"}, noDriver},
                      DeadSocketCase{"DriverStatus", {"--driver-status"}, noDriver},
                      DeadSocketCase{"Inspect", {"--inspect", "neutral"}, noDriver},
                      DeadSocketCase{"ListBridges", {"--list-bridges"}, "CorvaneInput: No bridge is connected to this Mac."}),
    caseName<DeadSocketCase>);

// A killed service leaves its last status, "running", behind.
enum class Beside { nothing, aDryRunService, aSendingService, aKilledService };

struct InspectCase {
    const char* name;
    Beside beside;
};

class InspectBeside : public ::testing::TestWithParam<InspectCase> {};

// The service's frames reach the driver beside the test's: said first, before the summary and
// the verdict, whose own lines stay as they are.
TEST_P(InspectBeside, SaysWhenAServiceSendsToTheSameDriver) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    rig.plugIn(bridge.path());
    if (GetParam().beside != Beside::nothing) {
        std::vector<std::string> arguments{"--service"};
        if (GetParam().beside == Beside::aDryRunService) arguments.push_back("--dry-run");
        rig.helper = std::make_unique<ChildProcess>(helperProgram, arguments);
        ASSERT_TRUE(waitForStatus(runningOn(bridge.path()))) << rig.story();
        if (GetParam().beside == Beside::aKilledService) {
            rig.helper->sendSignal(SIGKILL);
            rig.helper->waitForExit(10s);
        }
    }
    ChildProcess inspect(helperProgram, {"--inspect", "neutral"});
    inspect.waitForExit(30s);
    const auto& out = inspect.lines(ChildProcess::Stream::out);
    const std::string said = "The helper service (pid " + (rig.helper ? std::to_string(rig.helper->pid()) : "") +
                             ") is sending reports to the driver too; they count in the summary and may sway the verdict.";
    const bool sending = GetParam().beside == Beside::aSendingService;
    ASSERT_FALSE(out.empty()) << inspect.text(ChildProcess::Stream::err);
    EXPECT_EQ(out[0] == said, sending) << inspect.text(ChildProcess::Stream::out);
    EXPECT_EQ(std::count(out.begin(), out.end(), said), sending ? 1 : 0) << inspect.text(ChildProcess::Stream::out);
    // The summary and the verdict follow as they would alone.
    EXPECT_GE(out.size(), sending ? 2u : 1u) << inspect.text(ChildProcess::Stream::out);
    if (rig.helper && GetParam().beside != Beside::aKilledService) rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(Driver, InspectBeside,
                         ::testing::Values(InspectCase{"Alone", Beside::nothing},
                                           InspectCase{"BesideADryRunService", Beside::aDryRunService},
                                           InspectCase{"BesideASendingService", Beside::aSendingService},
                                           InspectCase{"AfterAKilledService", Beside::aKilledService}),
                         caseName<InspectCase>);

} // namespace
