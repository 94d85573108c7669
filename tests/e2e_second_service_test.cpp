// A second service on the same state directory end to end: it waits for the first, leaves the
// first one's output file whole, and keeps waiting whatever the user does to a lock file.
#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/ProcFilesystem.h"
#include "support/Rig.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// What a second service says while `first` serves the rig's state directory.
std::string waitingFor(const ChildProcess& first, const Rig& rig) {
    return "CorvaneInput: Another helper (pid " + std::to_string(first.pid()) + ") is serving the state directory " +
           rig.state.path() + "; waiting until it ends.";
}

TEST(Faults, ASecondServiceWaitsForTheFirstAndThenTakesOver) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ASSERT_TRUE(rig.serviceRunningOn(bridge));
    ChildProcess& first = *rig.helper;
    struct stat socketBefore{};
    ASSERT_EQ(lstat(rig.state.file("console.sock").c_str(), &socketBefore), 0);

    ChildProcess second(helperProgram, {"--service"});
    EXPECT_TRUE(second.waitForStderr(waitingFor(first, rig), 3s))
        << second.text(ChildProcess::Stream::err);
    // The first keeps its socket and its status; the second touched neither.
    std::this_thread::sleep_for(1500ms);
    struct stat socketNow{};
    ASSERT_EQ(lstat(rig.state.file("console.sock").c_str(), &socketNow), 0);
    EXPECT_EQ(socketNow.st_ino, socketBefore.st_ino);
    auto status = waitForStatus(runningOn(bridge.path()), 0ms);
    EXPECT_TRUE(status && status->pid == first.pid()) << lastStatus();
    EXPECT_EQ(second.lines(ChildProcess::Stream::err).size(), 1u) << second.text(ChildProcess::Stream::err);

    // Once the first ends, the second serves the directory and the bridge.
    first.sendSignal(SIGTERM);
    EXPECT_EQ(first.waitForExit(5s).code, 0);
    status = waitForStatus(runningOn(bridge.path()));
    EXPECT_TRUE(status && status->pid == second.pid()) << lastStatus();
    EXPECT_TRUE(std::filesystem::exists(rig.state.file("console.sock")));
    second.sendSignal(SIGTERM);
    EXPECT_EQ(second.waitForExit(5s).code, 0);
    EXPECT_FALSE(std::filesystem::exists(HelperStatus::url()));
    expectDriverLetGo(rig.driver);
}

// A second service given the first one's trace or recording file waits for the lock before it
// opens anything, so the first one's file is neither truncated nor holed.
struct OutputFileCase {
    const char* name;
    const char* option;
};

class SecondServiceOutput : public ::testing::TestWithParam<OutputFileCase> {};

TEST_P(SecondServiceOutput, LeavesTheFirstOnesFileWhole) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    rig.plugIn(bridge.path());
    const std::string file = rig.state.file("output");
    rig.helper = std::make_unique<ChildProcess>(helperProgram, std::vector<std::string>{"--service", GetParam().option, file});
    ASSERT_TRUE(waitForStatus(runningOn(bridge.path()))) << rig.story();
    ASSERT_TRUE(eventually([&] { return readText(file).size() > 200; })) << rig.story();
    const std::string before = readText(file);

    ChildProcess second(helperProgram, {"--service", GetParam().option, file});
    EXPECT_TRUE(second.waitForStderr(waitingFor(*rig.helper, rig), 3s))
        << second.text(ChildProcess::Stream::err);
    // The first writes on.
    EXPECT_TRUE(eventually([&] { return readText(file).size() > before.size(); }, 5s)) << rig.story();
    const std::string after = readText(file);
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(after.find('\0'), std::string::npos);
    second.sendSignal(SIGTERM);
    EXPECT_EQ(second.waitForExit(5s).code, 0);
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(Faults, SecondServiceOutput,
                         ::testing::Values(OutputFileCase{"Recording", "--record"}, OutputFileCase{"Trace", "--trace"}),
                         caseName<OutputFileCase>);

// The user's own hand in the state directory while a service runs. Whatever becomes of a lock
// file there (an older helper kept its lock in input-helper.lock), a second service waits and
// touches nothing of the first one's.
enum class LockFileTamper { deleted, replaced, madeADirectory };

struct LockFileCase {
    const char* name;
    LockFileTamper tamper;
};

class TamperedLockFile : public ::testing::TestWithParam<LockFileCase> {};

TEST_P(TamperedLockFile, StillKeepsASecondServiceWaiting) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ASSERT_TRUE(rig.serviceRunningOn(bridge));
    ChildProcess& first = *rig.helper;

    const std::string lockFile = rig.state.file("input-helper.lock");
    std::error_code ignored;
    std::filesystem::remove(lockFile, ignored);
    if (GetParam().tamper == LockFileTamper::replaced) writeText(lockFile, "");
    if (GetParam().tamper == LockFileTamper::madeADirectory) std::filesystem::create_directory(lockFile);

    ChildProcess second(helperProgram, {"--service"});
    EXPECT_TRUE(second.waitForStderr(waitingFor(first, rig), 3s))
        << second.text(ChildProcess::Stream::err);
    std::this_thread::sleep_for(1500ms);
    auto status = waitForStatus(runningOn(bridge.path()), 0ms);
    EXPECT_TRUE(status && status->pid == first.pid()) << lastStatus();
    EXPECT_EQ(second.lines(ChildProcess::Stream::err).size(), 1u) << second.text(ChildProcess::Stream::err);

    // The second stops; the first's status and relay stay.
    second.sendSignal(SIGTERM);
    EXPECT_EQ(second.waitForExit(5s).code, 0);
    status = waitForStatus(runningOn(bridge.path()), 0ms);
    EXPECT_TRUE(status && status->pid == first.pid()) << lastStatus();
    EXPECT_TRUE(std::filesystem::exists(rig.state.file("console.sock")));
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(Faults, TamperedLockFile,
                         ::testing::Values(LockFileCase{"Deleted", LockFileTamper::deleted},
                                           LockFileCase{"Replaced", LockFileTamper::replaced},
                                           LockFileCase{"MadeADirectory", LockFileTamper::madeADirectory}),
                         caseName<LockFileCase>);

} // namespace
