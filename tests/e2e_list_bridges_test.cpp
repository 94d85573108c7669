// CorvaneInput --list-bridges against the project's stand-ins: bridge simulators publish their
// consoles on the virtual driver's simulated IOKit, a running service holds one of them, and
// the setup app's hold is the file it writes. The listing must tell each console's state
// without disturbing whoever has it.
#include "CorvaneInput/coordination/BridgeDiscovery.h"
#include "CorvaneInput/coordination/ConsoleHold.h"
#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/BridgeSimulator.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/TemporaryStateDirectory.h"
#include "support/VirtualDriver.h"

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

struct Listing {
    std::optional<int> code;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

Listing listBridges(const std::map<std::string, std::string>& environment = {}) {
    ChildProcess lister(helperProgram, {"--list-bridges"}, environment);
    const auto status = lister.waitForExit(20s);
    return {status.code, lister.lines(ChildProcess::Stream::out), lister.lines(ChildProcess::Stream::err)};
}

// The bridges discovery finds, once `count` of them are published.
std::vector<BridgeConsole::Console> published(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto consoles = BridgeConsole::consoles();
    while (consoles.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        consoles = BridgeConsole::consoles();
    }
    return consoles;
}

std::string line(const BridgeConsole::Console& console, const std::string& state) {
    char id[24];
    std::snprintf(id, sizeof id, "0x%" PRIx64, console.id);
    return console.path + "  id " + id + "  " + state;
}

std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string text; std::getline(in, text);) lines.push_back(text);
    return lines;
}

class ListBridges : public ::testing::Test {
protected:
    TemporaryStateDirectory state;
    VirtualDriver driver;
};

// The service runs on the first bridge; the listing calls that console busy and the other free,
// and the service goes on as if nothing had happened.
TEST_F(ListBridges, TellsABusyConsoleFromAFreeOneWithoutDisturbingTheHelperOnIt) {
    BridgeSimulator one({"--publish-socket", driver.socket(), "--gesture", "finger"});
    BridgeSimulator two({"--publish-socket", driver.socket(), "--gesture", "finger"});
    const auto consoles = published(2);
    ASSERT_EQ(consoles.size(), 2u);
    const auto& taken = consoles[0];  // the service tries bridges in the order of their paths
    const auto& other = consoles[1];

    const std::string trace = state.file("service.trace");
    ChildProcess service(helperProgram, {"--service", "--dry-run", "--trace", trace});
    ASSERT_TRUE(waitForStatus(runningOn(taken.path))) << lastStatus() << service.text(ChildProcess::Stream::err);

    const Listing listing = listBridges();
    EXPECT_EQ(listing.code, 0);
    EXPECT_EQ(listing.out, (std::vector<std::string>{line(taken, "busy"), line(other, "free")}));
    EXPECT_TRUE(listing.err.empty()) << ::testing::PrintToString(listing.err);

    // The service kept its console: opened once, never lost, no retry.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(waitForStatus(runningOn(taken.path), 0ms)) << lastStatus();
    EXPECT_EQ(HelperStatus::read(HelperStatus::url()).value_or(HelperStatus{}).pid, service.pid());
    service.sendSignal(SIGTERM);
    EXPECT_EQ(service.waitForExit().code, 0);
    EXPECT_TRUE(service.lines(ChildProcess::Stream::err).empty()) << service.text(ChildProcess::Stream::err);
    const auto traced = fileLines(trace);
    const auto count = [&](const std::string& text) {
        return std::count_if(traced.begin(), traced.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count(" @ open "), 1) << ::testing::PrintToString(traced);
    EXPECT_EQ(count(" @ close: "), 0) << ::testing::PrintToString(traced);

    // The console called free is: the listing left nothing on it.
    ChildProcess helper(helperProgram, {"--port", other.path, "--dry-run"});
    EXPECT_TRUE(helper.waitForStdout("Combined input ready")) << helper.text(ChildProcess::Stream::err);
    helper.writeStdin("quit\n");
    EXPECT_EQ(helper.waitForExit().code, 0);
}

// While the setup app holds the console, every bridge is its; once it lets go, free again.
TEST_F(ListBridges, ShowsTheSetupAppsHoldUntilItIsReleased) {
    BridgeSimulator bridge({"--publish-socket", driver.socket()});
    const auto consoles = published(1);
    ASSERT_EQ(consoles.size(), 1u);

    ASSERT_TRUE(ConsoleHold::take(0));  // no helper runs: the hold is ours at once
    Listing listing = listBridges();
    EXPECT_EQ(listing.code, 0);
    EXPECT_EQ(listing.out, std::vector<std::string>{line(consoles[0], "held by the setup app")});

    ConsoleHold::release();
    listing = listBridges();
    EXPECT_EQ(listing.code, 0);
    EXPECT_EQ(listing.out, std::vector<std::string>{line(consoles[0], "free")});
}

struct NoBridgeCase {
    const char* name;
    bool registryReachable;
};

class ListBridgesWithoutABridge : public ::testing::TestWithParam<NoBridgeCase> {};

// Nothing to list is an error; where no registry can be asked, the listing also says why.
TEST_P(ListBridgesWithoutABridge, SaysSoAndExits1) {
    TemporaryStateDirectory state;
    VirtualDriver driver;
    std::map<std::string, std::string> environment;
    std::vector<std::string> expected;
    if (!GetParam().registryReachable) {
        const std::string socket = state.file("no-iokit.sock");
        environment["CORVANE_IOKIT_SOCKET"] = socket;
        expected.push_back("CorvaneInput: Cannot reach the simulated IOKit at CORVANE_IOKIT_SOCKET=" + socket +
                           " (No such file or directory), so no driver or bridge can be found.");
    }
    expected.push_back("CorvaneInput: No bridge is connected to this Mac.");
    const Listing listing = listBridges(environment);
    EXPECT_EQ(listing.code, 1);
    EXPECT_TRUE(listing.out.empty()) << ::testing::PrintToString(listing.out);
    EXPECT_EQ(listing.err, expected);
}

INSTANTIATE_TEST_SUITE_P(Registry, ListBridgesWithoutABridge,
                         ::testing::Values(NoBridgeCase{"Reachable", true}, NoBridgeCase{"Unreachable", false}),
                         [](const ::testing::TestParamInfo<NoBridgeCase>& info) { return std::string(info.param.name); });

} // namespace
