// The service choosing among bridges end to end: a busy or broken first bridge passes the turn
// to the next one, and when none can be used the last failure is told.
#include "support/ConsoleOwner.h"
#include "support/ProcFilesystem.h"
#include "support/Rig.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using State = HelperStatus::State;

namespace {

TEST(Faults, ABusyFirstBridgeLeavesTheServiceToTheNextOne) {
    Rig rig;
    ScriptedBridge one(holdingScript());
    ScriptedBridge two(holdingScript());
    rig.plugIn(one.path());
    rig.plugIn(two.path());
    // The service tries bridges in the order of their paths.
    ScriptedBridge& first = one.path() < two.path() ? one : two;
    ScriptedBridge& second = one.path() < two.path() ? two : one;
    ConsoleOwner owner(first.path(), Holder::lock);
    ASSERT_TRUE(owner.owns());

    ChildProcess& helper = rig.service();
    ASSERT_TRUE(waitForStatus(runningOn(second.path()))) << rig.story();
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    EXPECT_TRUE(holding) << state.dump();
    // The busy console is named once, and never as a retry: another console could be opened.
    EXPECT_EQ(helper.lines(ChildProcess::Stream::err),
              std::vector<std::string>{"CorvaneInput: " + first.path() +
                                       ": Console is already in use; quit its setup app or other helper."})
        << rig.story();
    rig.stopService();
}

// A first bridge (by path) that cannot be used passes the turn to the next one within the
// same pass, however it fails; the second bridge is a link to a good console, named so that
// it sorts after the broken one.
enum class Broken { silent, stale, denied, singleDevice };

struct BrokenBridgeCase {
    const char* name;
    Broken how;
};

class BrokenFirstBridge : public ::testing::TestWithParam<BrokenBridgeCase> {};

// Root opens any file whatever its mode; without the two capabilities that allow it, a
// root-owned file of mode 000 is as closed to the helper as to anyone. None when that cannot
// be arranged here.
std::optional<std::vector<std::string>> withoutFileOverride() {
    if (geteuid() != 0) return std::vector<std::string>{};
    const char* setpriv = "/usr/bin/setpriv";
    if (access(setpriv, X_OK) != 0) return std::nullopt;
    const std::string dropped = "-dac_override,-dac_read_search";
    return std::vector<std::string>{setpriv, "--bounding-set=" + dropped, "--inh-caps=" + dropped};
}

// Starts the service, under `prefix` (a program and its arguments) when one is given.
ChildProcess& startService(Rig& rig, const std::vector<std::string>& prefix) {
    std::vector<std::string> command = prefix;
    command.push_back(helperProgram);
    command.push_back("--service");
    rig.helper = std::make_unique<ChildProcess>(command.front(),
                                                std::vector<std::string>(command.begin() + 1, command.end()));
    return *rig.helper;
}

TEST_P(BrokenFirstBridge, PassesTheTurnToTheNextBridgeInTheSamePass) {
    const Broken how = GetParam().how;
    auto prefix = withoutFileOverride();
    if (how == Broken::denied && !prefix) GTEST_SKIP() << "root cannot be denied a file here without setpriv";
    Rig rig;
    ScriptedBridge::Options brokenOptions = holdingScript();
    if (how == Broken::singleDevice) brokenOptions.capabilities = "EVT capabilities version=1 trackpad=1";
    ScriptedBridge broken(brokenOptions);
    if (how == Broken::silent) broken.silence();
    ScriptedBridge good(holdingScript());

    const std::string first = rig.state.file("a-bridge");
    const std::string second = rig.state.file("b-bridge");
    switch (how) {
    case Broken::silent:
    case Broken::singleDevice: std::filesystem::create_symlink(broken.path(), first); break;
    case Broken::stale: break;  // the registry names a node that is gone
    case Broken::denied:
        writeText(first, "");
        ASSERT_EQ(chmod(first.c_str(), 0), 0);
        break;
    }
    std::filesystem::create_symlink(good.path(), second);
    rig.plugIn(first);
    rig.plugIn(second);

    ChildProcess& helper = startService(rig, how == Broken::denied ? *prefix : std::vector<std::string>{});
    // A silent bridge is given up after its 5 s wait for the capability line.
    ASSERT_TRUE(waitForStatus(runningOn(second), how == Broken::silent ? 9s : 4s)) << rig.story();
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    EXPECT_TRUE(holding) << state.dump();
    // One bridge could be used, so no failure was told as a retry; the skipped bridge's own
    // failure is told once, with its path.
    const auto& errors = helper.lines(ChildProcess::Stream::err);
    ASSERT_EQ(errors.size(), 1u) << rig.story();
    EXPECT_TRUE(errors.front().starts_with("CorvaneInput: " + first + ": ")) << rig.story();
    EXPECT_FALSE(errors.front().ends_with("; trying again.")) << rig.story();
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(Faults, BrokenFirstBridge,
                         ::testing::Values(BrokenBridgeCase{"Silent", Broken::silent},
                                           BrokenBridgeCase{"Stale", Broken::stale},
                                           BrokenBridgeCase{"Denied", Broken::denied},
                                           BrokenBridgeCase{"SingleDevice", Broken::singleDevice}),
                         caseName<BrokenBridgeCase>);

// When no bridge can be used, the pass tells its last failure only, once a pass.
TEST(Faults, WhenNoBridgeCanBeUsedTheLastFailureIsTold) {
    auto prefix = withoutFileOverride();
    if (!prefix) GTEST_SKIP() << "root cannot be denied a file here without setpriv";
    Rig rig;
    const std::string first = rig.state.file("a-bridge");   // gone
    const std::string second = rig.state.file("b-bridge");  // closed to the helper
    writeText(second, "");
    ASSERT_EQ(chmod(second.c_str(), 0), 0);
    rig.plugIn(first);
    rig.plugIn(second);
    ChildProcess& helper = startService(rig, *prefix);
    const std::string denied = std::string("Cannot open console: ") + std::strerror(EACCES);
    rig.expectPublished(State::searching, denied);
    ASSERT_TRUE(helper.waitForStderr(denied + "; trying again.", 3s)) << rig.story();
    // The first bridge's own failure is told once with its path; the retry line is the last one's.
    const std::string gone = "CorvaneInput: " + first + ": Cannot open console: " + std::strerror(ENOENT);
    const auto& errors = helper.lines(ChildProcess::Stream::err);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), gone), 1) << rig.story();
    for (const auto& line : errors)
        if (line != gone) EXPECT_EQ(line, "CorvaneInput: " + denied + "; trying again.") << rig.story();
    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(5s).code, 0) << rig.story();
}

} // namespace
