// What the four installed programs tell about themselves (--version, --help), and the bridge
// simulator started before the virtual driver it publishes on, run as a user would.
#include "CorvaneInput/base/Version.h"
#include "support/BridgeSimulator.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/TemporaryStateDirectory.h"
#include "support/VirtualDriver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// Runs the built executables as child processes and checks their output and exit status. A table
// pairs each program with phrases its help must contain, and a parameterized fixture feeds every
// row to two tests, one for the version line and one for the help text. A separate test starts the
// simulator, then the virtual driver, then the helper, all joined by one socket path; that order
// is the point, since the simulator has to fail to publish before the driver exists.
struct Program {
    std::string name;
    std::string path;
    std::vector<std::string> helpMentions;  // besides what every help has
};

// Help phrases are matched as exact, case-sensitive substrings, so "Usage:" and "usage:" are not
// interchangeable here. The paths rely on literal concatenation, so CORVANE_BINARY_DIR must expand
// to a string literal.
const std::vector<Program> programs = {
    {"CorvaneInput", CORVANE_BINARY_DIR "/CorvaneInput",
     {"Usage: CorvaneInput --port", "Commands typed in the foreground", "pair KIND", "quit", "CORVANE_STATE_DIR",
      "CORVANE_IOKIT_SOCKET"}},
    {"corvane-virtual-driver", CORVANE_BINARY_DIR "/tools/virtual-driver/corvane-virtual-driver",
     {"usage: corvane-virtual-driver --socket PATH", "Requests:", "sim.state", "CORVANE_IOKIT_SOCKET"}},
    {"corvane-bridge-sim", CORVANE_BINARY_DIR "/tools/bridge-sim/corvane-bridge-sim",
     {"usage: corvane-bridge-sim", "Console commands", "input on T", "--publish-socket"}},
    {"corvane-setup", CORVANE_BINARY_DIR "/tools/setup-app/corvane-setup",
     {"Usage: corvane-setup hold", "relay", "CORVANE_STATE_DIR"}},
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would show the
// struct's raw bytes.
void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

// GoogleTest accepts only ASCII letters, digits and underscores in these names, so
// "corvane-bridge-sim" becomes "corvane_bridge_sim". Names must also stay unique after the
// replacement.
std::string programName(const ::testing::TestParamInfo<Program>& info) {
    std::string name;
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // may hold.
    for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

class EveryProgram : public ::testing::TestWithParam<Program> {};

// Built from a checkout, the build is what git describes: a commit of this repository, maybe
// marked -dirty. Outside a checkout there is no build part.
TEST_P(EveryProgram, VersionNamesTheProgramTheVersionAndTheBuild) {
    const Program& program = GetParam();
    ChildProcess run(program.path, {"--version"});
    auto status = run.waitForExit();
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(run.text(ChildProcess::Stream::err), "");
    const auto& lines = run.lines(ChildProcess::Stream::out);
    // Fatal on a mismatch, because the lines below index the first element.
    ASSERT_EQ(lines.size(), 1u) << run.text(ChildProcess::Stream::out);
    const std::string named = program.name + " " + projectVersion;
    ASSERT_TRUE(lines[0].starts_with(named)) << lines[0];
    const std::string rest = lines[0].substr(named.size());

    ChildProcess git("/bin/sh", {"-c", "command -v git"});
    // Both conditions are needed: without git on the PATH the build could not be looked up even in
    // a checkout.
    const bool checkout = std::filesystem::exists(CORVANE_SOURCE_DIR "/.git") && git.waitForExit().code == 0;
    if (!checkout) {
        EXPECT_EQ(rest, "");
        return;
    }
    const std::string open = " (build ", dirty = "-dirty";
    ASSERT_TRUE(rest.starts_with(open) && rest.ends_with(")")) << lines[0];
    // With " (build abc1234-dirty)", 22 characters, this takes 22 - 8 - 1 = 13 from offset 8:
    // "abc1234-dirty". The prefix and suffix checks above guarantee at least 9 characters, so the
    // subtraction cannot wrap.
    std::string build = rest.substr(open.size(), rest.size() - open.size() - 1);
    if (build.ends_with(dirty)) build.resize(build.size() - dirty.size());
    // Arguments after the script become $0 and $1, so a path with spaces needs no escaping. The
    // ^{commit} suffix makes git follow a tag to its commit and reject any other object.
    ChildProcess check("/bin/sh", {"-c", "git -C \"$0\" rev-parse --verify --quiet \"$1^{commit}\"",
                                   CORVANE_SOURCE_DIR, build});
    EXPECT_EQ(check.waitForExit().code, 0) << build << " names no commit of " << CORVANE_SOURCE_DIR;
}

TEST_P(EveryProgram, HelpGoesToStandardOutputWithStatusZero) {
    const Program& program = GetParam();
    for (const char* option : {"--help", "-h"}) {
        ChildProcess run(program.path, {option});
        auto status = run.waitForExit();
        EXPECT_EQ(status.code, 0) << option;
        EXPECT_EQ(run.text(ChildProcess::Stream::err), "") << option;
        const std::string out = run.text(ChildProcess::Stream::out);
        // These phrases are required of all the programs; the row's own are appended to them.
        std::vector<std::string> mentions = {"--version", "--help", "Environment", "Exit status", "man CorvaneInput"};
        mentions.insert(mentions.end(), program.helpMentions.begin(), program.helpMentions.end());
        for (const auto& text : mentions)
            EXPECT_NE(out.find(text), std::string::npos) << option << ": no \"" << text << "\" in:\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, EveryProgram, ::testing::ValuesIn(programs), programName);

// The simulator is started first and publishes its console once the driver is up; the helper's
// service then finds it as it would find a bridge plugged in.
TEST(BridgeSimulatorBeforeTheDriver, PublishesOnceTheDriverIsUpAndSaysWhere) {
    // Declared first and so destroyed last: the directory that holds the socket outlives the
    // processes using it.
    TemporaryStateDirectory state;
    const std::string socket = state.path() + "/iokit.sock";
    BridgeSimulator bridge({"--publish-socket", socket, "--gesture", "finger"});
    // Waiting for this message proves that an attempt failed before the driver was started.
    ASSERT_TRUE(bridge.process().waitForStderr("cannot publish the console yet", 5s))
        << bridge.process().text(ChildProcess::Stream::err);
    std::this_thread::sleep_for(500ms);  // a few attempts while nothing listens

    ChildProcess driver(VirtualDriver::program(), {"--socket", socket});
    ASSERT_TRUE(driver.waitForStdout("virtual driver listening on", 10s)) << driver.text(ChildProcess::Stream::err);
    const std::string published = "bridge-sim: published " + bridge.path() + " on the simulated IOKit at " + socket;
    EXPECT_TRUE(bridge.process().waitForStdout(published, 5s)) << bridge.process().text(ChildProcess::Stream::out);
    // Said once, however many attempts it took.
    const auto& notes = bridge.process().lines(ChildProcess::Stream::err);
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                            [](const std::string& line) { return line.find("cannot publish") != std::string::npos; }),
              1);

    // The helper gets the same socket as the driver, which is how it can discover the published
    // console without a --port argument.
    ChildProcess helper(CORVANE_BINARY_DIR "/CorvaneInput", {"--service", "--dry-run"},
                        {{"CORVANE_IOKIT_SOCKET", socket}, {"CORVANE_STATE_DIR", state.path()}});
    // Not fatal, so the stop below is still exercised when the status never appears.
    EXPECT_TRUE(waitForStatus(runningOn(bridge.path()))) << lastStatus() << "\n" << helper.text(ChildProcess::Stream::err);
    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit().code, 0);
}

} // namespace
