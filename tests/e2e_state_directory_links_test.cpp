// A state directory whose parent another user can write: they may take its name away and put
// a link or a directory of their own there. The service judges the directory it opens and locks,
// never a name it looked at a moment before, and follows no link there. As root, "another user"
// is nobody (65534); the parent has no sticky bit, so Linux's fs.protected_symlinks does not
// apply, as on macOS.
#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/TemporaryDirectory.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr uid_t nobody = 65534;

// A parent anyone may change, and in it the state directory the service is given.
class OpenParent {
public:
    OpenParent() : root_("corvane-links") {
        chmod(root_.path().c_str(), 0711);  // the other user may pass through
        mkdir(parent().c_str(), 0700);
        chmod(parent().c_str(), 0777);
    }
    std::string parent() const { return root_.path() + "/open"; }
    std::string state() const { return parent() + "/state"; }
    std::string path(const std::string& name) const { return root_.path() + "/" + name; }

    std::unique_ptr<ChildProcess> service() const {
        return std::make_unique<ChildProcess>(helperProgram, std::vector<std::string>{"--service", "--dry-run"},
                                              std::map<std::string, std::string>{{"CORVANE_STATE_DIR", state()},
                                                                                 {"CORVANE_IOKIT_SOCKET", ""}});
    }

private:
    TemporaryDirectory root_;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The inodes process `pid` holds flock locks on now, from /proc/locks.
std::vector<ino_t> lockedBy(pid_t pid) {
    std::ifstream locks("/proc/locks");
    std::vector<ino_t> inodes;
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, owner, file;
        if (!(fields >> number >> kind >> advisory >> access >> owner >> file) || kind != "FLOCK") continue;
        if (owner != std::to_string(pid)) continue;
        inodes.push_back(static_cast<ino_t>(std::stoull(file.substr(file.rfind(':') + 1))));
    }
    return inodes;
}

ino_t inodeOf(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

// The service's directory removed, and another user's link to a directory of the user's put in
// its place: the link is refused and said why; the directory it leads to is left as it was.
TEST(StateDirectoryLinks, ALinkPutInPlaceOfTheRemovedDirectoryIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "Playing another user needs root.";
    OpenParent places;
    const std::string victim = places.path("documents");
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    ASSERT_EQ(chmod(victim.c_str(), 0755), 0);
    { std::ofstream(victim + "/notes.txt") << "mine\n"; }

    auto service = places.service();
    ASSERT_TRUE(eventually([&] {
        auto status = HelperStatus::read(places.state() + "/input-helper.json");
        return status && status->pid == service->pid();
    })) << service->text(ChildProcess::Stream::err);

    std::filesystem::remove_all(places.state());
    ASSERT_EQ(symlink(victim.c_str(), places.state().c_str()), 0);
    ASSERT_EQ(lchown(places.state().c_str(), nobody, nobody), 0);

    EXPECT_TRUE(service->waitForStderr("CorvaneInput: The state directory " + places.state() +
                                           " is a link in a directory other users can change; use a directory of "
                                           "your own.; trying again.",
                                       10s))
        << service->text(ChildProcess::Stream::err);
    struct stat st{};
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "the directory behind the link was made private";
    EXPECT_EQ(entries(victim), std::vector<std::string>{"notes.txt"}) << "the service wrote behind the link";

    service->sendSignal(SIGTERM);
    EXPECT_EQ(service->waitForExit(5s).code, 0);
    EXPECT_EQ(entries(victim), std::vector<std::string>{"notes.txt"});
}

// Another user swaps their own directory with the service's, again and again, while the service
// takes its lock: the lock is only ever on the service's own directory.
TEST(StateDirectoryLinks, ADirectorySwappedInIsNeverTheOneLocked) {
    if (geteuid() != 0) GTEST_SKIP() << "Playing another user needs root.";
    if (!std::filesystem::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see the lock in";
    OpenParent places;
    const std::string theirs = places.parent() + "/theirs";
    ASSERT_EQ(mkdir(places.state().c_str(), 0700), 0);
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), nobody, nobody), 0);
    const ino_t ours = inodeOf(places.state()), their = inodeOf(theirs);

    const pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
        // As fast as it can: a swap then falls between any look by name and the open after it.
        const std::string a = places.state(), b = theirs;
        for (;;)
            if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) _exit(3);
    }
    auto service = places.service();

    // Samples until the service took its own lock anew several times: each take is a fresh
    // chance for the swap to come between a look and the lock. A hold lasts a second at least.
    int takes = 0, theirSamples = 0;
    bool holding = false;
    const bool seen = eventually(
        [&] {
            const auto inodes = lockedBy(service->pid());
            const bool own = std::find(inodes.begin(), inodes.end(), ours) != inodes.end();
            if (std::find(inodes.begin(), inodes.end(), their) != inodes.end()) ++theirSamples;
            if (own && !holding) ++takes;
            holding = own;
            return takes >= 3 || theirSamples > 0;
        },
        60s);
    kill(swapper, SIGKILL);
    int status = 0;
    waitpid(swapper, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper stopped by itself: status " << status;
    EXPECT_EQ(theirSamples, 0) << "the service locked the other user's directory (after taking its own " << takes
                               << " times)";
    EXPECT_TRUE(seen) << "the service took its own lock " << takes << " times\n"
                      << service->text(ChildProcess::Stream::err);
    service->sendSignal(SIGTERM);
    EXPECT_EQ(service->waitForExit(5s).code, 0);
}
