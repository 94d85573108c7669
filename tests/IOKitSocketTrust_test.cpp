// Which sockets of the simulated IOKit the helper trusts: only one in a directory nobody else can
// change, bound by a process of this user's. The rest are named with the reason.
#include "CorvaneInput/platform/Platform.h"
#include "support/TemporaryDirectory.h"

#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace corvane;
using corvane::testing::TemporaryDirectory;

// Binds one listening Unix socket in a temporary directory, names it in CORVANE_IOKIT_SOCKET, and
// compares the exact answer of platform::iokitSocketProblem() for each row of modes and owners.
// The rows act on the same directory and socket file, so what one row changes is still there when
// the next begins.
TEST(IOKitSocketTrust, OnlyAPrivateDirectoryAndOurOwnServerAreTrusted) {
#ifndef __linux__
    GTEST_SKIP() << "Only Linux reaches the driver through CORVANE_IOKIT_SOCKET.";
#endif
    TemporaryDirectory dir("corvane-socket");
    const std::string path = dir.path() + "/iokit.sock";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short, and the zeroed address supplies the terminating null.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    setenv("CORVANE_IOKIT_SOCKET", path.c_str(), 1);

    const std::string head = "Refusing the simulated IOKit at CORVANE_IOKIT_SOCKET=" + path + ": ";
    const std::string tail =
        ", so no driver or bridge can be found; serve it from a private directory such as $XDG_RUNTIME_DIR.";
    // Owners: `ours` leaves the owner as it is; only root can give a file away.
    constexpr uid_t ours = static_cast<uid_t>(-1), nobody = 65534;
    struct Case {
        const char* name;
        mode_t mode;
        uid_t directoryOwner, socketOwner;
        std::optional<std::string> problem;
    };
    // Order matters: an owner of -1 leaves the file as the row before left it, so the rows with
    // `ours` for the directory come before the one that gives it to uid 65534, and the last row
    // names geteuid() to take it back.
    const Case table[] = {
        {"private", 0700, ours, ours, std::nullopt},
        {"readable by all", 0755, ours, ours, std::nullopt},
        {"writable by all, sticky", 01777, ours, ours,
         head + "its directory " + dir.path() + " can be written by other users (mode 1777)" + tail},
        {"writable by the group", 0730, ours, ours,
         head + "its directory " + dir.path() + " can be written by other users (mode 0730)" + tail},
        {"another user's directory", 0755, nobody, ours,
         head + "its directory " + dir.path() + " belongs to another user (uid 65534)" + tail},
        {"another user's server", 0700, geteuid(), nobody, head + "another user (uid 65534) serves it" + tail},
    };
    for (const auto& c : table) {
        // Without root the two rows that need a foreign owner are skipped silently, and only the
        // four mode rows are checked.
        if ((c.directoryOwner == nobody || c.socketOwner == nobody) && geteuid() != 0) continue;
        ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
        ASSERT_EQ(chown(dir.path().c_str(), c.directoryOwner, c.directoryOwner), 0);
        ASSERT_EQ(lchown(path.c_str(), c.socketOwner, c.socketOwner), 0);
        EXPECT_EQ(platform::iokitSocketProblem(), c.problem) << c.name;
    }
    // The last row passes the user id as the group id too, so the group is put back here.
    ASSERT_EQ(chown(dir.path().c_str(), geteuid(), getegid()), 0);
    close(fd);
    unsetenv("CORVANE_IOKIT_SOCKET");
}
