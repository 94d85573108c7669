// The console ownership check against a broken lsof: one that floods its output, and one that
// hangs, while one console is opened or several are listed.
#include "support/BridgeSimulator.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/ScriptedBridge.h"
#include "support/TemporaryStateDirectory.h"
#include "support/VirtualDriver.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// An lsof of the test's making, in place of the system's: `body` runs after it noted its pid.
class BrokenLsof : public ::testing::Test {
protected:
    void useLsof(const std::string& body) {
        writeText(script, "#!/bin/sh\necho $$ >> " + pids + "\n" + body + "\n");
        ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    }
    std::map<std::string, std::string> environment() const { return {{"CORVANE_LSOF", script}}; }
    // The lsof runs noted so far.
    std::vector<pid_t> started() const {
        std::istringstream text(readText(pids));
        std::vector<pid_t> all;
        for (pid_t pid; text >> pid;) all.push_back(pid);
        return all;
    }
    std::vector<pid_t> waitForStarted(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (started().size() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return started();
    }

    TemporaryStateDirectory state;
    const std::string script = state.file("lsof");
    const std::string pids = state.file("lsof.pids");
};

// An lsof that never stops writing owners: the check reads a few lines' worth, ends it, and
// calls the console taken.
TEST_F(BrokenLsof, ThatFloodsIsReadWithinABoundAndEnded) {
    useLsof("exec yes 999999999");
    ScriptedBridge bridge(ScriptedBridge::Options{});
    ChildProcess helper(helperProgram, {"--port", bridge.path(), "--dry-run"}, environment());
    // Reading until lsof's own limit of 10 s would be the fault; 5 s leaves a loaded machine room.
    const auto status = helper.waitForExit(5s);
    EXPECT_FALSE(status.timedOut) << "the flood was read until the probe's time limit";
    EXPECT_EQ(status.code, 1);
    const std::string err = helper.text(ChildProcess::Stream::err);
    EXPECT_NE(err.find("Console has another owner"), std::string::npos) << err;
    EXPECT_NE(err.find("pid 999999999"), std::string::npos) << err;
    const auto lsofs = started();
    ASSERT_EQ(lsofs.size(), 1u);
    EXPECT_TRUE(gone(lsofs[0])) << "the flooding lsof was left running";
}

class ListingWithAHungLsof : public BrokenLsof {
protected:
    void SetUp() override { useLsof("exec sleep 120"); }
    void TearDown() override {
        for (pid_t pid : started()) kill(pid, SIGKILL);
    }
    VirtualDriver driver;
};

// SIGTERM during the listing ends the lsof it waits for too.
TEST_F(ListingWithAHungLsof, EndsAtSigtermWithItsLsof) {
    BridgeSimulator bridge({"--publish-socket", driver.socket()});
    ASSERT_TRUE(bridge.process().waitForStdout("bridge-sim: published ")) << bridge.process().text(ChildProcess::Stream::err);
    ChildProcess lister(helperProgram, {"--list-bridges"}, environment());
    const auto lsofs = waitForStarted(1);
    ASSERT_EQ(lsofs.size(), 1u) << lister.text(ChildProcess::Stream::err);
    lister.sendSignal(SIGTERM);
    const auto status = lister.waitForExit(3s);
    EXPECT_FALSE(status.timedOut);
    EXPECT_TRUE(gone(lsofs[0])) << "the hung lsof was left running";
}

// Three consoles whose lsof hangs are told unknown within one probe's limit, not three.
TEST_F(ListingWithAHungLsof, ChecksSeveralConsolesUnderOneDeadline) {
    BridgeSimulator one({"--publish-socket", driver.socket()});
    BridgeSimulator two({"--publish-socket", driver.socket()});
    BridgeSimulator three({"--publish-socket", driver.socket()});
    // Each publishes itself once the driver has taken it; the listing must find all three.
    for (BridgeSimulator* bridge : {&one, &two, &three})
        ASSERT_TRUE(bridge->process().waitForStdout("bridge-sim: published ")) << bridge->process().text(ChildProcess::Stream::err);
    const auto start = std::chrono::steady_clock::now();
    ChildProcess lister(helperProgram, {"--list-bridges"}, environment());
    // One limit is 10 s and three in a row 30 s; 20 s holds the first on a loaded machine.
    const auto status = lister.waitForExit(20s);
    EXPECT_FALSE(status.timedOut) << "the consoles waited for their lsof one after another";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    const auto& out = lister.lines(ChildProcess::Stream::out);
    EXPECT_EQ(out.size(), 3u) << lister.text(ChildProcess::Stream::out);
    for (const auto& line : out)
        EXPECT_NE(line.find("unknown (lsof did not finish within 10 seconds.)"), std::string::npos) << line;
    for (pid_t pid : started()) EXPECT_TRUE(gone(pid)) << "an lsof was left running";
}

} // namespace
