#include "CorvaneInput/coordination/ConsoleHold.h"
#include "CorvaneInput/coordination/HelperStatus.h"
#include "CorvaneInput/platform/Platform.h"

#include "support/TemporaryStateDirectory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using corvane::HelperStatus;
namespace ConsoleHold = corvane::ConsoleHold;
using corvane::testing::inChild;
using corvane::testing::readText;
using corvane::testing::TemporaryStateDirectory;
using corvane::testing::TestProcess;
using corvane::testing::writeText;

namespace {

bool exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

HelperStatus helperStatus(HelperStatus::State state, pid_t pid) {
    HelperStatus status;
    status.state = state;
    status.detail = "Connected to the bridge.";
    status.pid = pid;
    return status;
}

// Long enough that a take() that waited for it would hit the test's time limit.
constexpr double forever = 3600;

} // namespace

TEST(ConsoleHoldTest, HoldFileLivesInTheStateDirectory) {
    TemporaryStateDirectory directory;
    EXPECT_EQ(ConsoleHold::url(), directory.file("console-hold"));
}

TEST(ConsoleHoldTest, HeldOnlyByTheTextOfALiveProcessId) {
    TemporaryStateDirectory directory;
    TestProcess holder(TestProcess::Kind::asleep);
    auto own = std::to_string(holder.pid());
    auto dead = std::to_string(corvane::testing::deadProcessId());
    const std::pair<std::string, bool> table[] = {
        {own + "\n", true},
        {own, true},
        {" \t" + own + " \r\n", true},
        {"+" + own, true},
        {"\u00A0" + own + "\u2028", true},  // Unicode white space is trimmed as well
        {dead, false},
        {"", false},
        {" \n\t ", false},
        {"0", false},
        {"-" + own, false},
        {"-1", false},
        {"abc", false},
        {own + "x", false},
        {"1 2", false},
        {"+", false},
        {"-", false},
        {"2147483648", false},
        {"99999999999999999999", false},
        {"\xff" + own, false},  // not UTF-8
        {own + std::string(1, '\0'), false},
        {own + std::string(64 - own.size(), ' '), true},
        {own + std::string(65 - own.size(), ' '), false},  // no pid needs that much padding
    };
    for (const auto& [content, held] : table) {
        writeText(ConsoleHold::url(), content);
        EXPECT_EQ(ConsoleHold::isHeld(), held) << '"' << content << '"';
    }
    ASSERT_EQ(unlink(ConsoleHold::url().c_str()), 0);
    EXPECT_FALSE(ConsoleHold::isHeld()) << "no file";
}

// A hold left behind by a setup app that was killed names a pid that may be alive again, after
// a reboot or once pids wrapped around. Only the user's own setup app can hold the console, so
// none of these is a hold; a live process of the user's own, written now, is.
TEST(ConsoleHoldTest, APidThatCannotBeTheUsersSetupAppIsNoHold) {
    TemporaryStateDirectory directory;
    TestProcess asleep(TestProcess::Kind::asleep);
    TestProcess zombie(TestProcess::Kind::zombie);
    auto booted = corvane::platform::bootTime();
    ASSERT_TRUE(booted);
    struct Case {
        const char* name;
        pid_t pid;
        std::int64_t written;  // 0: now
        bool held;
    };
    const Case table[] = {
        {"a live process of the user's", asleep.pid(), 0, true},
        {"written just after the start", asleep.pid(), *booted, true},
        {"the helper itself", getpid(), 0, false},
        {"pid 1", 1, 0, false},
        {"a zombie", zombie.pid(), 0, false},
        {"written before the system started", asleep.pid(), *booted - 1, false},
        {"written long before", asleep.pid(), *booted - 86400, false},
    };
    for (const auto& c : table) {
        writeText(ConsoleHold::url(), std::to_string(c.pid));
        if (c.written != 0) {
            const timespec times[2] = {{c.written, 0}, {c.written, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, ConsoleHold::url().c_str(), times, 0), 0);
        }
        EXPECT_EQ(ConsoleHold::isHeld(), c.held) << c.name;
    }
}

// Another user's live process is no hold: kill's EPERM for a helper that is not root, the
// process's user for one that is.
TEST(ConsoleHoldTest, AProcessOfAnotherUserIsNoHold) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can start a process of another user";
    TemporaryStateDirectory directory;
    TestProcess nobodys(TestProcess::Kind::asleep, 65534);
    writeText(ConsoleHold::url(), std::to_string(nobodys.pid()));
    EXPECT_FALSE(ConsoleHold::isHeld()) << "as root";

    chmod(directory.path().c_str(), 0755);  // readable by the child once it is another user
    writeText(ConsoleHold::url(), std::to_string(corvane::testing::processOfAnotherUser()));
    // The file is the prober's own (only such a file is read); the process it names is not.
    ASSERT_EQ(chown(ConsoleHold::url().c_str(), 65534, 65534), 0);
    auto held = corvane::testing::probeAsOtherUser([] { return ConsoleHold::isHeld(); });
    ASSERT_TRUE(held) << "cannot run a probe as another user here";
    EXPECT_FALSE(*held) << "as another user, refused by kill";
}

TEST(ConsoleHoldTest, TakeWithoutHelperSucceedsAtOnceAndWritesBareDigits) {
    TemporaryStateDirectory root;
    // The state directory does not exist yet; take creates it with its parents.
    auto nested = root.file("deep/state");
    setenv("CORVANE_STATE_DIR", nested.c_str(), 1);
    EXPECT_TRUE(ConsoleHold::take(forever));
    EXPECT_EQ(readText(nested + "/console-hold"), std::to_string(getpid()));
    EXPECT_TRUE(inChild([] { return ConsoleHold::isHeld(); }));  // as the helper sees it
}

TEST(ConsoleHoldTest, TakeIgnoresAStatusOfNoLiveHelper) {
    TemporaryStateDirectory directory;
    const std::string table[] = {
        helperStatus(HelperStatus::State::running, corvane::testing::deadProcessId()).toJson(),
        helperStatus(HelperStatus::State::running, 0).toJson(),
        R"({"state":"running","detail":"d"})",
        "garbage",
    };
    for (const auto& content : table) {
        writeText(HelperStatus::url(), content);
        EXPECT_TRUE(ConsoleHold::take(forever)) << content;
    }
}

TEST(ConsoleHoldTest, TakeSucceedsOnceTheHelperHasYielded) {
    TemporaryStateDirectory directory;
    helperStatus(HelperStatus::State::yielded, getpid()).write(HelperStatus::url());
    EXPECT_TRUE(ConsoleHold::take(forever));
}

TEST(ConsoleHoldTest, TakeWaitsForTheHelperToYield) {
    TemporaryStateDirectory directory;
    helperStatus(HelperStatus::State::running, getpid()).write(HelperStatus::url());
    pid_t helper = fork();
    if (helper == 0) {
        // Plays the helper: it notices the hold, lets go and says so.
        while (!ConsoleHold::isHeld()) usleep(1000);
        helperStatus(HelperStatus::State::yielded, getppid()).write(HelperStatus::url());
        _exit(0);
    }
    EXPECT_TRUE(ConsoleHold::take(60));
    int status = 0;
    waitpid(helper, &status, 0);
}

TEST(ConsoleHoldTest, TakeGivesUpOnARunningHelperAndKeepsTheHold) {
    TemporaryStateDirectory directory;
    auto running = helperStatus(HelperStatus::State::running, getpid());
    running.write(HelperStatus::url());
    EXPECT_FALSE(ConsoleHold::take(0));
    EXPECT_EQ(readText(ConsoleHold::url()), std::to_string(getpid()));
    EXPECT_TRUE(inChild([] { return ConsoleHold::isHeld(); }));
    EXPECT_EQ(HelperStatus::read(HelperStatus::url()), running);
    EXPECT_EQ(directory.entries(), (std::vector<std::string>{"console-hold", "input-helper.json"}));
}

TEST(ConsoleHoldTest, ReleaseRemovesTheHoldAndToleratesItsAbsence) {
    TemporaryStateDirectory directory;
    ConsoleHold::release();
    EXPECT_TRUE(directory.entries().empty());

    ASSERT_TRUE(ConsoleHold::take(0));
    ConsoleHold::release();
    EXPECT_FALSE(exists(ConsoleHold::url()));
    EXPECT_FALSE(ConsoleHold::isHeld());
}
