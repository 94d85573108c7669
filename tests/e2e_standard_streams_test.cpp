// The helper's standard streams end to end: closed, shared on one pipe, stalled by a reader
// that does not read, and kept free of the bridge's terminal controls.
#include "support/ProcFilesystem.h"
#include "support/Rig.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// Whether the helper's descriptor `fd` is non-blocking, from the open file's own flags.
bool nonBlocking(pid_t pid, int fd) {
    std::istringstream info(readText("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)));
    std::string key, flags;
    while (info >> key >> flags) {
        if (key == "flags:") return (std::stoi(flags, nullptr, 8) & O_NONBLOCK) != 0;
    }
    ADD_FAILURE() << "no flags for descriptor " << fd << " of " << pid;
    return false;
}

struct ClosedStreamsCase {
    const char* name;
    std::string redirections;  // for the shell that starts the helper
    std::vector<int> closed;
};

class ClosedStandardStreams : public ::testing::TestWithParam<ClosedStreamsCase> {};

TEST_P(ClosedStandardStreams, GetTheNullDeviceInsteadOfTheDriversConnection) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ChildProcess helper("/bin/sh", {"-c", "exec \"$0\" \"$@\" " + GetParam().redirections, helperProgram, "--port",
                                    bridge.path()});
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    ASSERT_TRUE(holding) << state.dump() << helper.text(ChildProcess::Stream::err);
    for (int fd : GetParam().closed) {
        std::error_code ignored;
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(helper.pid()) + "/fd/" + std::to_string(fd),
                                                ignored),
                  "/dev/null")
            << fd;
    }
    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(5s).code, 0) << helper.text(ChildProcess::Stream::err);
    expectDriverLetGo(rig.driver);
}

INSTANTIATE_TEST_SUITE_P(Faults, ClosedStandardStreams,
                         ::testing::Values(ClosedStreamsCase{"Output", ">&-", {1}},
                                           ClosedStreamsCase{"InputAndError", "<&- 2>&-", {0, 2}}),
                         caseName<ClosedStreamsCase>);

// After a run that shares one pipe between its standard output and error, the pipe's open
// file keeps its flags: the shell's next command writes to it as before.
struct SharedStreamCase {
    const char* name;
    std::string arguments;
};

class SharedStandardStreams : public ::testing::TestWithParam<SharedStreamCase> {};

TEST_P(SharedStandardStreams, KeepTheirFlagsAfterTheHelperEnds) {
    ChildProcess shell("/bin/sh", {"-c", "\"$0\" " + GetParam().arguments + " 2>&1; grep ^flags: /proc/self/fdinfo/1",
                                   helperProgram});
    EXPECT_EQ(shell.waitForExit(5s).code, 0);
    const auto& lines = shell.lines(ChildProcess::Stream::out);
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(startsWith(lines.back(), "flags:")) << shell.text(ChildProcess::Stream::out);
    EXPECT_EQ(std::stoi(lines.back().substr(6), nullptr, 8) & O_NONBLOCK, 0) << lines.back();
}

INSTANTIATE_TEST_SUITE_P(Faults, SharedStandardStreams,
                         ::testing::Values(SharedStreamCase{"UsageError", "--bogus"},
                                           SharedStreamCase{"MissingPort", "--dry-run"}),
                         caseName<SharedStreamCase>);

TEST(Faults, AStalledOutputNeitherStallsTheRunNorChangesTheSharedFile) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    // A pipe nobody reads, already full: the shell and its other children write to it too.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (write(ends[1], chunk.data(), chunk.size()) > 0) {
    }
    fcntl(ends[1], F_SETFL, 0);
    const std::string stalled = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ends[1]);
    ChildProcess helper("/bin/sh", {"-c", "exec \"$0\" \"$@\" >" + stalled + " 2>&1", helperProgram, "--port",
                                    bridge.path()});
    auto [holding, state] = waitForDriver(rig.driver, bothHeld);
    EXPECT_TRUE(holding) << state.dump();
    for (int fd : {1, 2}) EXPECT_FALSE(nonBlocking(helper.pid(), fd)) << fd;
    EXPECT_EQ(fcntl(ends[1], F_GETFL) & O_NONBLOCK, 0);
    helper.writeStdin("quit\n");
    EXPECT_EQ(helper.waitForExit(3s).code, 0);
    EXPECT_TRUE(bridge.waitFor(isInputOff, 2s));
    expectDriverLetGo(rig.driver);
    close(ends[0]);
    close(ends[1]);
}

TEST(Faults, TerminalControlsFromTheBridgeNeverReachTheTerminal) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ChildProcess& helper = rig.foreground(bridge.path());
    ASSERT_TRUE(helper.waitForStdout("Combined input ready.")) << rig.story();
    // CSI (U+009B) and NEL (U+0085), the C1 controls; a right-to-left override (U+202E) and an
    // isolate (U+2066) with its end (U+2069); C0 controls too. Other non-ASCII text stays.
    bridge.say("EVT firmware image=\xC2\x9B" "31mred\xC2\x85 name=\xE2\x80\xAE" "cod.exe\xE2\x81\xA6x\xE2\x81\xA9 "
               "\x1B[2Jboard=pic\xC3\xB6");
    EXPECT_TRUE(helper.waitForLine(ChildProcess::Stream::out, [](const std::string& line) {
        return line == "EVT firmware image=31mred name=cod.exex [2Jboard=pic\xC3\xB6";
    }, 3s)) << rig.story();
    helper.writeStdin("quit\n");
    rig.expectEnded({.code = 0, .error = "", .stop = Stop::nothingHeld});
}

} // namespace
