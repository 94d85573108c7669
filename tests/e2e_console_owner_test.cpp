// The console's other owners end to end: a process that locked the console, holds it in
// exclusive use or merely has it open, and an ownership probe (lsof) that hangs.
#include "CorvaneInput/coordination/HelperStatus.h"
#include "CorvaneInput/bridge/BridgeSerialPort.h"
#include "support/ConsoleHolder.h"
#include "support/ConsoleOwner.h"
#include "support/PtyBridge.h"
#include "support/ProcFilesystem.h"
#include "support/Rig.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using State = HelperStatus::State;

namespace {

// ---------------------------------------------------------------------------------------------
// Another program has the console open: the port's own probe (lsof) names it by command and
// pid, told apart from the refusal.
TEST(ConsoleOwner, ARunningProgramIsNamedByCommandAndPid) {
    PtyBridge bridge;
    ConsoleHolder holder(bridge.path());
    std::optional<PortError> error;
    // The holder has the console open and its name only once it has started `sleep`.
    for (int attempt = 0; attempt < 100 && !(error && error->owners() == holder.ownerLine()); ++attempt) {
        error.reset();
        try {
            BridgeSerialPort port(bridge.path());
        } catch (const PortError& e) {
            error = e;
        }
        usleep(20000);
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Console has another owner; quit its setup app or other helper.");
    EXPECT_TRUE(error->busy());
    EXPECT_EQ(error->owners(), holder.ownerLine());
}


// ---------------------------------------------------------------------------------------------
// Another process has the console: it locked it, or merely has it open.


struct ConsoleCase {
    const char* name;
    Holder holder;
    std::string description;
};

// Where the console is refused at the open, it is just as busy: only root may open a terminal
// in exclusive use.
std::string refusal(const ConsoleCase& c) {
    if (c.holder == Holder::exclusive && geteuid() != 0) return std::string("Cannot open console: ") + std::strerror(EBUSY);
    return c.description;
}

const auto consoles = ::testing::Values(
    ConsoleCase{"Locked", Holder::lock, "Console is already in use; quit its setup app or other helper."},
    // Root opens it anyway; the ownership probe then finds the other process.
    ConsoleCase{"Exclusive", Holder::exclusive, "Console has another owner; quit its setup app or other helper."},
    ConsoleCase{"OpenElsewhere", Holder::open, "Console has another owner; quit its setup app or other helper."});

// The bridge plugged in, and its console held by this test process as the case says.
class ConsoleHeldElsewhere : public ::testing::TestWithParam<ConsoleCase> {
protected:
    void SetUp() override {
        rig.plugIn(bridge.path());
        owner = std::make_unique<ConsoleOwner>(bridge.path(), GetParam().holder);
        ASSERT_TRUE(owner->owns());
    }

    Rig rig;
    ScriptedBridge bridge{holdingScript()};
    std::unique_ptr<ConsoleOwner> owner;
    const std::string description = refusal(GetParam());
};

TEST_P(ConsoleHeldElsewhere, EndsTheForegroundBeforeItStarts) {
    rig.foreground(bridge.path());
    // Where lsof named the owner (this test's process), a line of its own says who it is.
    const bool named = description == "Console has another owner; quit its setup app or other helper.";
    std::string self;
    std::getline(std::ifstream("/proc/self/comm"), self);
    const std::string namedOwner = "The console is open in " + self + " (pid " + std::to_string(getpid()) + ").";
    rig.expectEnded(
        {.code = 1, .error = "CorvaneInput: " + (named ? namedOwner : description), .stop = Stop::neverStarted});
    const auto errors = rig.helper->lines(ChildProcess::Stream::err);
    ASSERT_EQ(errors.size(), named ? 2u : 1u) << rig.story();
    EXPECT_EQ(errors.front(), "CorvaneInput: " + description);
    EXPECT_TRUE(bridge.received().empty());
    expectDriverLetGo(rig.driver);
}

TEST_P(ConsoleHeldElsewhere, IsPublishedAsBusyByTheServiceAndTakenOnceFree) {
    ChildProcess& helper = rig.service();
    rig.expectPublished(State::consoleBusy, description);
    expectNothingHeld(rig.driver);
    const auto failing = descriptors(helper.pid());
    for (int retry = 0; retry < 2; ++retry) {
        EXPECT_TRUE(helper.waitForStderr(description, 3s)) << rig.story();
    }
    expectDescriptorsBackTo(helper.pid(), failing);
    owner->letGo();
    ASSERT_TRUE(waitForStatus(runningOn(bridge.path()))) << rig.story();
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    EXPECT_TRUE(holding) << state.dump();
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(Faults, ConsoleHeldElsewhere, consoles, caseName<ConsoleCase>);

// Catches the helper's console ownership probe (lsof) as it starts and freezes it, as an lsof
// hung on an unreachable network mount; its pid, or none if every probe finished too soon.
std::optional<pid_t> freezeOwnershipProbe(Rig& rig) {
    // The state letter in /proc/PID/stat: T once stopped.
    auto state = [](pid_t pid) {
        const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
        auto end = stat.rfind(") ");
        return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::istringstream pids(children(rig.helper->pid()));
            pid_t probe = 0;
            // Only once it runs lsof: stopped before its exec, the child would hold up the spawn
            // itself, which no hung lsof can do.
            if (pids >> probe && readText("/proc/" + std::to_string(probe) + "/comm") == "lsof\n" &&
                kill(probe, SIGSTOP) == 0 && eventually([&] { return state(probe) == 'T'; }, 200ms))
                return probe;
            std::this_thread::sleep_for(200us);
        }
        // Every probe finished before it could be stopped: a hold and its release make the
        // service open the console again.
        rig.takeHold();
        if (!waitForStatus(inState(State::yielded, "The setup app is using the bridge."))) return std::nullopt;
        rig.releaseHold();
    }
    return std::nullopt;
}

bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

enum class ProbeEnding { stopRequest, deadline };

struct ProbeCase {
    const char* name;
    ProbeEnding ending;
};

class HungOwnershipProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(HungOwnershipProbe, IsKilledAndReapedAndHoldsNothing) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    rig.plugIn(bridge.path());
    ChildProcess& helper = rig.service();
    auto probe = freezeOwnershipProbe(rig);
    ASSERT_TRUE(probe) << "no probe could be caught\n" << rig.story();
    const pid_t frozen = *probe;

    if (GetParam().ending == ProbeEnding::stopRequest) {
        std::this_thread::sleep_for(300ms);
        helper.sendSignal(SIGTERM);
        auto status = helper.waitForExit(3s);
        EXPECT_EQ(status.code, 0) << rig.story();
        EXPECT_FALSE(std::filesystem::exists(HelperStatus::url())) << lastStatus();
    } else {
        EXPECT_TRUE(helper.waitForLine(ChildProcess::Stream::err, [](const std::string& line) {
            return line == "CorvaneInput: Cannot tell whether another process has the console open: lsof did not "
                           "finish within 10 seconds.; trying again.";
        }, 15s)) << rig.story();
        EXPECT_TRUE(eventually([&] { return gone(frozen); }, 1s)) << "the stuck lsof was left behind";
        // The next probe is not stuck: the service connects.
        EXPECT_TRUE(waitForStatus(runningOn(bridge.path()))) << rig.story();
        rig.stopService();
    }
    EXPECT_TRUE(eventually([&] { return gone(frozen); }, 1s)) << "the stuck lsof was left behind";
    kill(frozen, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Faults, HungOwnershipProbe,
                         ::testing::Values(ProbeCase{"StopRequest", ProbeEnding::stopRequest},
                                           ProbeCase{"Deadline", ProbeEnding::deadline}),
                         caseName<ProbeCase>);

} // namespace
