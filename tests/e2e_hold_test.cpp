// The setup app's hold end to end: taken and released in a tight loop, a hold file that is
// too long or not the user's, and one naming a pid that cannot be the setup app.
#include "CorvaneInput/coordination/HelperStatus.h"
#include "CorvaneInput/platform/Platform.h"
#include "support/ProcFilesystem.h"
#include "support/Rig.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using State = HelperStatus::State;

namespace {

// ---------------------------------------------------------------------------------------------
// The setup app's hold taken and released in a tight loop while the service forwards.

enum class HoldBy { file, setupTool, holderDies };

struct HoldCase {
    const char* name;
    HoldBy by;
};

class HoldFlicker : public ::testing::TestWithParam<HoldCase> {};

TEST_P(HoldFlicker, TheServiceYieldsEachTimeAndComesBackWhole) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ASSERT_TRUE(rig.serviceRunningOn(bridge));
    ChildProcess& helper = *rig.helper;
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    ASSERT_TRUE(holding) << state.dump();
    const auto baseline = descriptors(helper.pid());

    if (GetParam().by == HoldBy::file) {
        // Faster than the helper checks: some holds it sees, some it never notices.
        for (int i = 0; i < 40; ++i) {
            rig.takeHold();
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 7 * 10));
            rig.releaseHold();
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 5 * 10));
        }
    } else if (GetParam().by == HoldBy::holderDies) {
        // The setup app dies holding the console: a hold that names a dead process is none.
        ChildProcess hold(setupProgram, {"hold", "--wait", "3"});
        ASSERT_TRUE(hold.waitForStdout("hold taken; the console is free", 5s)) << lastStatus();
        EXPECT_TRUE(nothingHeld(driverState(rig.driver)));
        hold.sendSignal(SIGKILL);
        EXPECT_EQ(hold.waitForExit(5s).signal, SIGKILL);
    } else {
        for (int i = 0; i < 6; ++i) {
            // Waiting for the helper to let go, or not waiting at all and releasing at once.
            ChildProcess hold(setupProgram, {"hold", "--wait", i % 2 == 0 ? "3" : "0"});
            auto taken = hold.waitForStdout("hold taken; ", 5s);
            ASSERT_TRUE(taken) << hold.text(ChildProcess::Stream::err);
            if (*taken == "hold taken; the console is free") {
                // The status said yielded, so the helper has let go of the console and the driver.
                auto yielded = HelperStatus::read(HelperStatus::url());
                EXPECT_TRUE(yielded && yielded->state == State::yielded) << lastStatus();
                EXPECT_TRUE(nothingHeld(driverState(rig.driver)));
            }
            hold.closeStdin();
            EXPECT_TRUE(hold.waitForStdout("hold released"));
            hold.waitForExit(5s);
            ChildProcess release(setupProgram, {"release"});
            EXPECT_EQ(release.waitForExit(5s).code, 0);
        }
    }

    // Only a holder that died leaves its hold file behind.
    EXPECT_EQ(std::filesystem::exists(rig.state.file("console-hold")), GetParam().by == HoldBy::holderDies);
    ASSERT_TRUE(waitForStatus(runningOn(bridge.path()))) << rig.story();
    auto [again, after] = waitForDriver(rig.driver, bothHeld);
    EXPECT_TRUE(again) << after.dump();
    expectDescriptorsBackTo(helper.pid(), baseline);
    // The only complaint was the yield, and the helper yielded at least once.
    const auto& errors = helper.lines(ChildProcess::Stream::err);
    EXPECT_FALSE(errors.empty());
    for (const auto& line : errors) EXPECT_EQ(line, "CorvaneInput: The setup app is using the bridge.; trying again.");
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(Faults, HoldFlicker,
                         ::testing::Values(HoldCase{"HoldFile", HoldBy::file},
                                           HoldCase{"SetupTool", HoldBy::setupTool},
                                           HoldCase{"HolderDies", HoldBy::holderDies}),
                         caseName<HoldCase>);

enum class HoldFile { long16MB, anotherUsers };

struct HoldFileCase {
    const char* name;
    HoldFile what;
};

class StrangeHoldFile : public ::testing::TestWithParam<HoldFileCase> {};

TEST_P(StrangeHoldFile, IsNoHoldAndCostsNothing) {
    if (GetParam().what == HoldFile::anotherUsers && geteuid() != 0) {
        GTEST_SKIP() << "only root can plant it";
    }
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ASSERT_TRUE(rig.serviceRunningOn(bridge));
    ChildProcess& helper = *rig.helper;

    const std::string hold = rig.state.file("console-hold");
    if (GetParam().what == HoldFile::long16MB) {
        // A live pid, then padding no pid needs.
        writeText(hold, std::to_string(getpid()) + std::string(16 << 20, ' '));
    } else {
        writeText(hold, "1");
        ASSERT_EQ(chown(hold.c_str(), nobody, nobody), 0);
    }
    // Reports keep reaching the driver and the helper stays running.
    EXPECT_TRUE(forwardsMoreReports(rig.driver, 5));
    EXPECT_TRUE(waitForStatus(runningOn(bridge.path()), 0ms)) << rig.story();
    EXPECT_TRUE(helper.lines(ChildProcess::Stream::err).empty()) << rig.story();
    rig.releaseHold();
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(Faults, StrangeHoldFile,
                         ::testing::Values(HoldFileCase{"SixteenMegabytes", HoldFile::long16MB},
                                           HoldFileCase{"AnotherUsers", HoldFile::anotherUsers}),
                         caseName<HoldFileCase>);

// A hold file left behind by a setup app that was killed can name a pid that lives again: the
// helper's own, pid 1, a zombie, another user's process, or any pid from before the system
// started. None of these is the user's setup app holding the console, so the service keeps
// forwarding; a hold of a live process of the user's, written now, is still obeyed.
TEST(Faults, AHoldNamingAPidThatCannotBeTheSetupAppIsIgnored) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ASSERT_TRUE(rig.serviceRunningOn(bridge));
    ChildProcess& helper = *rig.helper;

    TestProcess zombie(TestProcess::Kind::zombie);
    std::optional<TestProcess> anotherUsers;
    if (geteuid() == 0) anotherUsers.emplace(TestProcess::Kind::asleep, 65534);
    auto booted = platform::bootTime();
    ASSERT_TRUE(booted);
    struct Stale {
        std::string name;
        pid_t pid;
        bool beforeBoot = false;
    };
    std::vector<Stale> table = {{"the helper's own pid", helper.pid()},
                                {"pid 1", 1},
                                {"a zombie", zombie.pid()},
                                {"written before the system started", getpid(), true}};
    if (anotherUsers) table.push_back({"another user's process", anotherUsers->pid()});

    const std::string hold = rig.state.file("console-hold");
    const std::string staged = rig.state.file("console-hold.new");
    for (const auto& c : table) {
        // Each hold appears whole, its time included: the helper may look between any two steps.
        writeText(staged, std::to_string(c.pid));
        if (c.beforeBoot) {
            const timespec times[2] = {{*booted - 60, 0}, {*booted - 60, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
        }
        ASSERT_EQ(std::rename(staged.c_str(), hold.c_str()), 0);
        // The running helper looks every 100 ms; two reports later it has looked more than once.
        EXPECT_TRUE(forwardsMoreReports(rig.driver, 2)) << c.name;
        EXPECT_TRUE(waitForStatus(runningOn(bridge.path()), 0ms)) << c.name << "\n" << rig.story();
    }
    EXPECT_TRUE(helper.lines(ChildProcess::Stream::err).empty()) << rig.story();

    rig.takeHold();
    EXPECT_TRUE(waitForStatus(inState(State::yielded, "The setup app is using the bridge."), 2s)) << rig.story();
    rig.releaseHold();
    rig.stopService();
}

} // namespace
