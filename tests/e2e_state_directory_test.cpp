// The state directory end to end: one nobody can write, one someone else can, one removed
// while the service runs, and a status that could not be written for a while.
#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/ProcFilesystem.h"
#include "support/Rig.h"
#include "support/RelayClient.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#if __has_include(<linux/fs.h>)
#include <linux/fs.h>  // the immutable flag for an unwritable state directory
#endif
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using State = HelperStatus::State;

namespace {

// ---------------------------------------------------------------------------------------------
// A state directory nobody can write: the service does its job without its files.

// Makes a directory read-only for as long as it lives; for root, whom modes do not stop, the
// file system's immutable flag does it.
class ReadOnlyDirectory {
public:
    explicit ReadOnlyDirectory(const std::string& path) : path_(path) {
        std::filesystem::create_directories(path_);
        chmod(path_.c_str(), 0555);
        if (geteuid() == 0) setImmutable(true);
    }
    ~ReadOnlyDirectory() {
        if (immutable_) setImmutable(false);
        chmod(path_.c_str(), 0755);
    }
    ReadOnlyDirectory(const ReadOnlyDirectory&) = delete;
    ReadOnlyDirectory& operator=(const ReadOnlyDirectory&) = delete;

    // Whether creating a file in it really fails.
    bool refusesWrites() const {
        const std::string probe = path_ + "/probe";
        int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return true;
        close(fd);
        unlink(probe.c_str());
        return false;
    }

private:
    void setImmutable(bool on) {
        int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
#ifdef FS_IOC_GETFLAGS
        int flags = 0;
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            if (ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) immutable_ = on;
        }
#else
        (void)on;
#endif
        close(fd);
    }

    std::string path_;
    bool immutable_ = false;
};

// Clock ticks of processor time the process has used.
long processorTicks(pid_t pid) {
    std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    auto afterName = stat.rfind(')');
    if (afterName == std::string::npos) return -1;
    std::istringstream fields(stat.substr(afterName + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

enum class Unwritable { readOnly, underAFile };

struct StateDirectoryCase {
    const char* name;
    Unwritable how;
};

class UnwritableStateDirectory : public ::testing::TestWithParam<StateDirectoryCase> {};

TEST_P(UnwritableStateDirectory, TheServiceForwardsAnywayWithoutSpinning) {
    Rig rig;
    std::string directory;
    std::unique_ptr<ReadOnlyDirectory> readOnly;
    if (GetParam().how == Unwritable::readOnly) {
        directory = rig.state.file("read-only");
        readOnly = std::make_unique<ReadOnlyDirectory>(directory);
        if (!readOnly->refusesWrites()) GTEST_SKIP() << "this file system lets us write a read-only directory";
    } else {
        writeText(rig.state.file("a-file"), "");
        directory = rig.state.file("a-file") + "/Corvane";
    }

    ChildProcess& helper = rig.service({{"CORVANE_STATE_DIR", directory}});
    const auto started = std::chrono::steady_clock::now();
    // With no bridge yet it searches, a pass a second.
    std::this_thread::sleep_for(1500ms);
    ScriptedBridge bridge(holdingScript());
    rig.plugIn(bridge.path());
    auto [forwarding, state] = waitForDriver(rig.driver, bothHeld);
    EXPECT_TRUE(forwarding) << state.dump() << rig.story();
    EXPECT_TRUE(bridge.streaming() != 0);

    // Nothing could be written, nothing appeared, and the helper kept its processor use low.
    std::error_code ignored;
    EXPECT_FALSE(std::filesystem::exists(directory + "/input-helper.json", ignored));
    EXPECT_FALSE(std::filesystem::exists(directory + "/console.sock", ignored));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(processorTicks(helper.pid()), static_cast<long>(seconds * sysconf(_SC_CLK_TCK) / 2)) << rig.story();

    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(5s).code, 0);
    EXPECT_TRUE(helper.lines(ChildProcess::Stream::err).empty()) << rig.story();
    rig.expectPrinted("Helper stopped; nothing is held.");
    expectDriverLetGo(rig.driver);
}

INSTANTIATE_TEST_SUITE_P(Faults, UnwritableStateDirectory,
                         ::testing::Values(StateDirectoryCase{"ReadOnly", Unwritable::readOnly},
                                           StateDirectoryCase{"UnderAFile", Unwritable::underAFile}),
                         caseName<StateDirectoryCase>);

enum class Planted { writableByOthers, othersDirectory };

struct DirectoryCase {
    const char* name;
    Planted how;
    std::string refusal;  // how the service's line begins, after "CorvaneInput: The state directory DIR "
};

// The bridge plugged in, and the state directory planted as the case says.
class UntrustedStateDirectory : public ::testing::TestWithParam<DirectoryCase> {
protected:
    void SetUp() override {
        if (GetParam().how == Planted::othersDirectory && geteuid() != 0) {
            GTEST_SKIP() << "only root can give a directory away";
        }
        rig.plugIn(bridge.path());
        const int planted = GetParam().how == Planted::writableByOthers ? chmod(directory.c_str(), 0777)
                                                                        : chown(directory.c_str(), nobody, nobody);
        ASSERT_EQ(planted, 0);
    }

    Rig rig;
    ScriptedBridge bridge{holdingScript()};
    const std::string directory = rig.state.path();
};

// The foreground never uses the state directory: it runs as usual.
TEST_P(UntrustedStateDirectory, IsIgnoredByTheForeground) {
    ChildProcess& helper = rig.foreground(bridge.path());
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    ASSERT_TRUE(holding) << state.dump() << rig.story();
    helper.writeStdin("quit\n");
    rig.expectEnded({.code = 0, .error = "", .stop = Stop::nothingHeld});
    EXPECT_TRUE(bridge.waitFor(isInputOff, 2s));
}

TEST_P(UntrustedStateDirectory, IsRefusedByTheServiceUntilPrivate) {
    const DirectoryCase& c = GetParam();
    ChildProcess& helper = rig.service();
    const std::string said = "CorvaneInput: The state directory " + directory + " " + c.refusal;
    ASSERT_TRUE(helper.waitForStderr(said, 3s)) << rig.story();
    // Said once, and nothing written, bound or opened over the next passes (one a second): what
    // is asked is that nothing happens, so there is no event to wait for.
    std::this_thread::sleep_for(1500ms);
    const auto& errors = helper.lines(ChildProcess::Stream::err);
    EXPECT_EQ(errors.size(), 1u) << rig.story();
    EXPECT_TRUE(errors.size() == 1 && startsWith(errors[0], said) && errors[0].ends_with("; trying again."))
        << rig.story();
    EXPECT_TRUE(rig.state.entries().empty()) << listed(rig.state.entries());
    EXPECT_TRUE(bridge.received().empty()) << listed(bridge.received());
    // The setup app's side trusts nothing there either.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"status"}, {"hold"}, {"relay", "--send", "s"}}) {
        ChildProcess setup(setupProgram, command);
        EXPECT_EQ(setup.waitForExit(5s).code, 1) << command[0];
        EXPECT_TRUE(setup.waitForStderr("corvane-setup: The state directory " + directory + " " + c.refusal, 0ms))
            << command[0] << ": " << setup.text(ChildProcess::Stream::err);
    }

    // Made private again, it is used.
    EXPECT_EQ(chown(directory.c_str(), geteuid(), getegid()), 0);
    EXPECT_EQ(chmod(directory.c_str(), 0700), 0);
    ASSERT_TRUE(waitForStatus(runningOn(bridge.path()))) << rig.story();
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UntrustedStateDirectory,
    ::testing::Values(DirectoryCase{"WritableByOthers", Planted::writableByOthers,
                                    "can be written by other users (mode 0777)"},
                      DirectoryCase{"AnotherUsers", Planted::othersDirectory, "belongs to another user (uid 65534)"}),
    caseName<DirectoryCase>);

// The state directory removed as a whole (rm -rf) while the service forwards or searches: within
// about a second it is there again, private, with the status and a relay that answers.
struct RemovedDirectoryCase {
    const char* name;
    bool bridge;
};

class RemovedStateDirectory : public ::testing::TestWithParam<RemovedDirectoryCase> {};

TEST_P(RemovedStateDirectory, IsMadeAgainWithTheStatusAndTheRelay) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    if (GetParam().bridge) rig.plugIn(bridge.path());
    ChildProcess& helper = rig.service();
    auto published = [&](const HelperStatus& s) {
        return s.pid == helper.pid() &&
               (GetParam().bridge ? runningOn(bridge.path())(s) : s.state == State::searching);
    };
    ASSERT_TRUE(waitForStatus(published)) << rig.story();

    std::filesystem::remove_all(rig.state.path());
    ASSERT_TRUE(waitForStatus(published, 2500ms)) << rig.story();
    struct stat directory{};
    ASSERT_EQ(stat(rig.state.path().c_str(), &directory), 0);
    EXPECT_EQ(directory.st_mode & 0777, 0700u);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(rig.state.file("console.sock")); }, 2s));
    RelayClient client(rig.state.file("console.sock"));
    EXPECT_TRUE(client.connected());
    if (GetParam().bridge) {
        client.collectFor(100ms);  // taken on the helper's next turn
        client.send("s");
        auto answered = client.collectFor(500ms);
        EXPECT_NE(std::find(answered.begin(), answered.end(), "EVT capabilities version=2 combined=1"), answered.end());
        auto [holding, state] = waitForDriver(rig.driver, bothHeld);
        EXPECT_TRUE(holding) << state.dump();
    }
    EXPECT_TRUE(helper.lines(ChildProcess::Stream::err).empty()) << rig.story();
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(Faults, RemovedStateDirectory,
                         ::testing::Values(RemovedDirectoryCase{"WhileForwarding", true},
                                           RemovedDirectoryCase{"WhileSearching", false}),
                         caseName<RemovedDirectoryCase>);

TEST(Faults, AStatusThatCouldNotBeWrittenIsWrittenOnceItCan) {
    Rig rig;
    ChildProcess& helper = rig.service();
    ASSERT_TRUE(waitForStatus(inState(State::searching, "No bridge is connected to this Mac."))) << rig.story();
    ScriptedBridge bridge(holdingScript());
    {
        // A full disk, as far as the helper can tell: no file can be made in the directory.
        ReadOnlyDirectory full(rig.state.path());
        if (!full.refusesWrites()) {
            GTEST_SKIP() << "this file system lets us write a read-only directory";
        }
        rig.plugIn(bridge.path());
        auto [forwarding, state] = waitForDriver(rig.driver, bothHeld);
        ASSERT_TRUE(forwarding) << state.dump() << rig.story();
        EXPECT_TRUE(waitForStatus(inState(State::searching, "No bridge"), 0ms)) << lastStatus();
    }
    // Nothing changes now, yet the file catches up.
    EXPECT_TRUE(waitForStatus(runningOn(bridge.path()), 3s)) << rig.story();
    EXPECT_EQ(helper.pid(), HelperStatus::read(HelperStatus::url()).value_or(HelperStatus{}).pid);
    rig.stopService();
}

} // namespace
