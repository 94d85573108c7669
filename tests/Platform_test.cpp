// The platform unit's own judgements that callers print as they are.
#include "CorvaneInput/platform/Platform.h"
#include "support/TemporaryStateDirectory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace corvane;
using corvane::testing::TemporaryStateDirectory;

namespace {

// A Unix socket bound at `path`, listening or not (a socket nobody listens on refuses).
class BoundSocket {
public:
    BoundSocket(const std::string& path, bool listening) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and at most one byte less than the field is copied, so the
        // path stays terminated; a longer path would be cut short without an error.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // Binding creates the socket's file and fails if something already exists at the path.
        EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        if (listening) {
            EXPECT_EQ(listen(fd_, 1), 0);
        }
    }
    // Closing the descriptor leaves the socket's file on disk, so the test has to unlink it
    // itself.
    ~BoundSocket() { close(fd_); }
    // A copy would close the same descriptor a second time.
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

private:
    int fd_ = -1;
};

// On Linux the driver and bridges are reached through CORVANE_IOKIT_SOCKET; each way of that
// failing is named, and a socket that answers is no problem.
TEST(IOKitSocketProblem, NamesTheVariableAndWhyItCannotBeReached) {
#ifndef __linux__
    GTEST_SKIP() << "Only Linux reaches the driver through CORVANE_IOKIT_SOCKET.";
#endif
    TemporaryStateDirectory state;
    const std::string path = state.file("iokit.sock");
    const std::string consequence = ", so no driver or bridge can be found.";
    const std::string unreachable = "Cannot reach the simulated IOKit at CORVANE_IOKIT_SOCKET=" + path + " (";
    struct Case {
        const char* name;
        // Sets the variable for its case and returns the socket that has to stay open during the
        // check, or null where the case needs none.
        std::function<std::unique_ptr<BoundSocket>()> arrange;
        std::optional<std::string> problem;
    };
    const Case cases[] = {
        {"unset",
         [] {
             unsetenv("CORVANE_IOKIT_SOCKET");
             return nullptr;
         },
         "CORVANE_IOKIT_SOCKET is not set" + consequence},
        {"empty",
         [] {
             setenv("CORVANE_IOKIT_SOCKET", "", 1);
             return nullptr;
         },
         "CORVANE_IOKIT_SOCKET is not set" + consequence},
        {"no such file",
         [&] {
             setenv("CORVANE_IOKIT_SOCKET", path.c_str(), 1);
             return nullptr;
         },
         unreachable + "No such file or directory)" + consequence},
        {"refused",
         [&] {
             setenv("CORVANE_IOKIT_SOCKET", path.c_str(), 1);
             // The file exists but nobody listens, so connecting fails with "Connection refused"
             // and not with "No such file or directory".
             return std::make_unique<BoundSocket>(path, false);
         },
         unreachable + "Connection refused)" + consequence},
        {"listening",
         [&] {
             // Nothing here accepts: the kernel completes a connection to a listening Unix socket
             // while its queue has room.
             setenv("CORVANE_IOKIT_SOCKET", path.c_str(), 1);
             return std::make_unique<BoundSocket>(path, true);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Removes the file an earlier case's socket left behind, which would make the next bind
        // fail; on the first turn there is nothing to remove, and that failure is ignored.
        unlink(path.c_str());
        // Held in a local so that the socket is still open when the problem is asked for; it
        // closes at the end of each turn.
        auto socket = c.arrange();
        EXPECT_EQ(platform::iokitSocketProblem(), c.problem) << c.name;
    }
    unlink(path.c_str());
    // The environment belongs to the whole process, so the last case's value would otherwise reach
    // the tests that run after this one.
    unsetenv("CORVANE_IOKIT_SOCKET");
}

} // namespace

TEST(ProcessStanding, TellsAZombieAndTheUserOfAProcess) {
    auto own = platform::processStanding(getpid());
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->zombie);
    EXPECT_EQ(own->user, getuid());

    corvane::testing::TestProcess zombie(corvane::testing::TestProcess::Kind::zombie);
    auto exited = platform::processStanding(zombie.pid());
    ASSERT_TRUE(exited);
    EXPECT_TRUE(exited->zombie);

    // A process that is gone and the ID 0 both give no standing, unlike the zombie above, which
    // still has one.
    EXPECT_FALSE(platform::processStanding(corvane::testing::deadProcessId()));
    EXPECT_FALSE(platform::processStanding(0));
}

TEST(ProcessStanding, TellsTheUserOfAnotherUsersProcess) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can start a process of another user";
    corvane::testing::TestProcess nobodys(corvane::testing::TestProcess::Kind::asleep, 65534);
    auto standing = platform::processStanding(nobodys.pid());
    ASSERT_TRUE(standing);
    EXPECT_EQ(standing->user, 65534u);
}

// The system started before this process, and at least as long ago as the uptime clock, which
// does not count time asleep, has run.
TEST(BootTime, LiesAtLeastTheUptimeInThePast) {
    auto booted = platform::bootTime();
    ASSERT_TRUE(booted);
    const auto now = static_cast<std::int64_t>(time(nullptr));
    EXPECT_LE(*booted, now);
    // The uptime is read after `now`, and the times are compared in whole seconds, so 2 seconds of
    // slack are allowed: booted at 1000 with `now` 1500 and an uptime of 501 gives 502 >= 501,
    // which would fail without it.
    EXPECT_GE(now - *booted + 2, static_cast<std::int64_t>(platform::uptimeSeconds()));
}
