// The simulated IOKit's socket where another user could serve it: in a directory they can
// write, or theirs, or bound by them. The helper does not connect, and says why, naming the
// path; whoever serves there gets no frame and no question. As root, "another user" is nobody.
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/VirtualDriver.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr uid_t nobody = 65534;

std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

struct Untrusted {
    const char* name;
    // Makes the driver's socket untrusted; gives the reason the helper is to name.
    std::string (*make)(const std::string& socket);
};

const Untrusted cases[] = {
    {"in a directory all can write, like /tmp",
     [](const std::string& socket) {
         EXPECT_EQ(chmod(directoryOf(socket).c_str(), 01777), 0);
         return "its directory " + directoryOf(socket) + " can be written by other users (mode 1777)";
     }},
    {"in a directory the group can write",
     [](const std::string& socket) {
         EXPECT_EQ(chmod(directoryOf(socket).c_str(), 0770), 0);
         return "its directory " + directoryOf(socket) + " can be written by other users (mode 0770)";
     }},
    {"in another user's directory",
     [](const std::string& socket) {
         EXPECT_EQ(chown(directoryOf(socket).c_str(), nobody, nobody), 0);
         return "its directory " + directoryOf(socket) + " belongs to another user (uid 65534)";
     }},
    {"served by another user",
     [](const std::string& socket) {
         EXPECT_EQ(lchown(socket.c_str(), nobody, nobody), 0);
         return std::string("another user (uid 65534) serves it");
     }},
};

} // namespace

TEST(IOKitSocket, OneAnotherUserCouldServeIsNotConnectedTo) {
    if (geteuid() != 0) GTEST_SKIP() << "Playing another user needs root.";
    for (const auto& c : cases) {
        VirtualDriver driver;
        const std::string reason = c.make(driver.socket());
        ChildProcess helper(helperProgram, {"--driver-status"});
        EXPECT_EQ(helper.waitForExit(5s).code, 1) << c.name;
        // The counters come only from a driver that was asked.
        EXPECT_TRUE(helper.lines(ChildProcess::Stream::out).empty()) << c.name << ": the driver was asked";
        const std::string refusal = "CorvaneInput: Refusing the simulated IOKit at CORVANE_IOKIT_SOCKET=" +
                                    driver.socket() + ": " + reason +
                                    ", so no driver or bridge can be found; serve it from a private directory such "
                                    "as $XDG_RUNTIME_DIR.";
        const auto& errors = helper.lines(ChildProcess::Stream::err);
        EXPECT_NE(std::find(errors.begin(), errors.end(), refusal), errors.end())
            << c.name << ":\n" << helper.text(ChildProcess::Stream::err);
    }

    // The same driver in a private directory is used.
    VirtualDriver driver;
    ChildProcess helper(helperProgram, {"--driver-status"});
    EXPECT_EQ(helper.waitForExit(5s).code, 0) << helper.text(ChildProcess::Stream::err);
    EXPECT_EQ(helper.lines(ChildProcess::Stream::out).size(), 1u);
}
