/*
 * Checks the lock that keeps a state directory to one service: who gets it, what a refused service
 * learns about the holder, and what becomes of the lock when the directory changes. Two locks in
 * one process stand for two services, and destroying a lock frees the directory. A lock is taken
 * with take() and looked at later with check(), which answers kept, renewed or lost. Neither call
 * is given a path: CORVANE_STATE_DIR says which directory is meant, so it has to be set before
 * take().
 */
#include "CorvaneInput/coordination/ServiceLock.h"

#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/TemporaryStateDirectory.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using corvane::HelperStatus;
using corvane::ServiceLock;
using corvane::testing::TemporaryStateDirectory;
using corvane::testing::writeText;
using Standing = ServiceLock::Standing;

namespace {

const char* standingName(Standing standing) {
    switch (standing) {
    case Standing::kept: return "kept";
    case Standing::renewed: return "renewed";
    case Standing::lost: return "lost";
    }
    return "?";
}

// Whether a second service could take the lock now; a second lock in this process is refused
// as one in another process would be, since each opens the directory anew.
bool freeForAnother() {
    // Lives only for this call, so a lock it does get is given up again on return.
    ServiceLock other;
    std::optional<std::int32_t> holder;
    return other.take(holder);
}

} // namespace

TEST(ServiceLockTest, OneServicePerStateDirectory) {
    TemporaryStateDirectory directory;
    auto first = std::make_unique<ServiceLock>();
    // Starts with a value so that the first take can be seen to clear it.
    std::optional<std::int32_t> holder = 7;
    ASSERT_TRUE(first->take(holder));
    EXPECT_TRUE(first->held());
    EXPECT_FALSE(holder);
    EXPECT_TRUE(first->take(holder)) << "taking it again changes nothing";

    auto second = std::make_unique<ServiceLock>();
    EXPECT_FALSE(second->take(holder));
    EXPECT_FALSE(second->held());
    EXPECT_FALSE(holder) << "no status names the holder yet";

    // A refused service learns the holder's pid from the status file, not from the lock, so the
    // pid is known only once a status is written.
    HelperStatus status;
    status.pid = getpid();
    ASSERT_TRUE(status.write(HelperStatus::url()));
    EXPECT_FALSE(second->take(holder));
    EXPECT_EQ(holder, getpid());

    first.reset();
    EXPECT_TRUE(second->take(holder)) << "free once the first service is gone";
    EXPECT_FALSE(holder);
}

TEST(ServiceLockTest, ADirectoryThatCannotBeOpenedCountsAsHeld) {
    TemporaryStateDirectory root;
    writeText(root.file("file"), "x");
    // A regular file stands where the directory should be. The service runs on all the same:
    // take() succeeds and check() has nothing to report.
    setenv("CORVANE_STATE_DIR", root.file("file").c_str(), 1);
    ServiceLock lock;
    std::optional<std::int32_t> holder;
    EXPECT_TRUE(lock.take(holder));
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(lock.check(), Standing::kept);
}

// The state directory removed or replaced under a running service: the service locks the new
// one when it may, and otherwise lets go of its lock, so that it can stand back.
TEST(ServiceLockTest, CheckFollowsTheDirectoryReplacedUnderTheService) {
    struct Case {
        const char* name;
        std::function<void(const std::string& directory, std::optional<ServiceLock>& rival)> replace;
        Standing standing;
    };
    auto moveAway = [](const std::string& directory) {
        ASSERT_EQ(std::rename(directory.c_str(), (directory + ".old").c_str()), 0);
    };
    // Made private first, so that the process's umask cannot narrow the mode asked for.
    auto replacedWith = [&](mode_t mode) {
        // Both captures are copies, because the returned function is called long after
        // replacedWith has returned.
        return [moveAway, mode](const std::string& d, std::optional<ServiceLock>&) {
            moveAway(d);
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
            ASSERT_EQ(chmod(d.c_str(), mode), 0);
        };
    };
    const Case table[] = {
        {"unchanged", [](const std::string&, std::optional<ServiceLock>&) {}, Standing::kept},
        {"removed", [](const std::string& d, std::optional<ServiceLock>&) { ASSERT_EQ(rmdir(d.c_str()), 0); },
         Standing::renewed},
        {"replaced by one readable by all", replacedWith(0755), Standing::renewed},
        {"replaced by one all can write", replacedWith(0777), Standing::lost},
        {"replaced by one another service locked",
         [&](const std::string& d, std::optional<ServiceLock>& rival) {
             replacedWith(0700)(d, rival);
             std::optional<std::int32_t> holder;
             ASSERT_TRUE(rival.emplace().take(holder));
         },
         Standing::lost},
    };
    for (const auto& c : table) {
        TemporaryStateDirectory root;
        const auto directory = root.file("state");
        setenv("CORVANE_STATE_DIR", directory.c_str(), 1);
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
        ServiceLock lock;
        std::optional<std::int32_t> holder;
        ASSERT_TRUE(lock.take(holder)) << c.name;

        // Kept outside the replace function so that the rival still holds its lock while check()
        // runs.
        std::optional<ServiceLock> rival;
        c.replace(directory, rival);
        const Standing standing = lock.check();
        EXPECT_EQ(standing, c.standing) << c.name << ": " << standingName(standing);
        EXPECT_EQ(lock.held(), c.standing != Standing::lost) << c.name;
        if (c.standing == Standing::lost) {
            // After a loss kept means only that nothing changed, so held() is what tells whether
            // there is a lock.
            EXPECT_EQ(lock.check(), Standing::kept) << c.name << ": nothing held, nothing to check";
            continue;
        }
        EXPECT_FALSE(freeForAnother()) << c.name << ": the directory there now is the one locked";
        struct stat st{};
        ASSERT_EQ(stat(directory.c_str(), &st), 0) << c.name;
        // The directory made readable by all with 0755 ends as 0700 too: renewing narrows the
        // mode.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
        // The second look compares with the renewed directory; against the first one it would
        // answer renewed again.
        EXPECT_EQ(lock.check(), Standing::kept) << c.name << ": looked again";
    }
}
