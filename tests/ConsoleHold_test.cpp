#include "CorvaneInput/HelperStatus.h"

#include "support/TemporaryStateDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using corvane::HelperStatus;
namespace ConsoleHold = corvane::ConsoleHold;
using corvane::testing::readText;
using corvane::testing::TemporaryStateDirectory;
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
    auto own = std::to_string(getpid());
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

TEST(ConsoleHoldTest, HeldByALiveProcessOfAnotherUser) {
    TemporaryStateDirectory directory;
    chmod(directory.path().c_str(), 0755);  // readable by the child once it is another user
    writeText(ConsoleHold::url(), std::to_string(corvane::testing::processOfAnotherUser()));
    // The file is the prober's own (only such a file is read); the process it names is not.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(ConsoleHold::url().c_str(), 65534, 65534), 0);
    }
    auto held = corvane::testing::probeAsOtherUser([] { return ConsoleHold::isHeld(); });
    if (!held) GTEST_SKIP() << "cannot run a probe as another user here";
    EXPECT_TRUE(*held);
}

TEST(ConsoleHoldTest, TakeWithoutHelperSucceedsAtOnceAndWritesBareDigits) {
    TemporaryStateDirectory root;
    // The state directory does not exist yet; take creates it with its parents.
    auto nested = root.file("deep/state");
    setenv("CORVANE_STATE_DIR", nested.c_str(), 1);
    EXPECT_TRUE(ConsoleHold::take(forever));
    EXPECT_EQ(readText(nested + "/console-hold"), std::to_string(getpid()));
    EXPECT_TRUE(ConsoleHold::isHeld());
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
    EXPECT_TRUE(ConsoleHold::isHeld());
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
