// The service as the setup app sees it: the real helper with --service, a virtual driver that
// publishes the bridge's serial entry, a scripted bridge on a pseudo-terminal, and a
// temporary state directory.
#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/ChildProcess.h"
#include "support/ConsoleHolder.h"
#include "support/PtyBridge.h"
#include "support/RelayClient.h"
#include "support/Rig.h"
#include "support/ScriptedBridge.h"
#include "support/TemporaryStateDirectory.h"
#include "support/VirtualDriver.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// The state is captured by value, so the predicate stays valid after this function has returned.
auto inState(HelperStatus::State state) {
    return [state](const HelperStatus& s) { return s.state == state; };
}

// Each test gets a fresh directory, driver and service. A test publishes its bridge first, then
// calls startService() once, and ends with stopService() unless the service is expected to end by
// itself.
class Service : public ::testing::Test {
protected:
    // Starts the helper as a service on a copy of its executable, so a test can replace it.
    void startService(const std::vector<std::string>& extra = {}) {
        // The two replacement tests change this copy's modification time, which leaves the shared
        // helperProgram as it was. copy_file throws when the target exists, so a second
        // startService() in the same test would fail here.
        executable = state.file("CorvaneInput");
        std::filesystem::copy_file(helperProgram, executable);
        std::vector<std::string> arguments{"--service", "--dry-run"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        helper = std::make_unique<ChildProcess>(executable, arguments);
    }
    void publishBridge(const std::string& path) { rig.plugIn(path); }
    // Needs a service that is still running. Exit code 0 shows that SIGTERM led to an orderly end:
    // a process killed by the signal would have no exit code of its own.
    void stopService() {
        helper->sendSignal(SIGTERM);
        auto status = helper->waitForExit(5s);
        EXPECT_EQ(status.code, 0);
    }

    // The driver with its own default timings.
    Rig rig{std::vector<std::string>{}};
    // These references alias the rig's members, so rig has to be declared above them: members are
    // initialised in order of declaration. A service started through `helper` is therefore also
    // the one the rig sees.
    TemporaryStateDirectory& state = rig.state;
    std::unique_ptr<ChildProcess>& helper = rig.helper;
    std::string executable;
};

TEST_F(Service, WithNoBridgeItSaysSoOnceAndEndsCleanlyOnSigterm) {
    startService();
    auto status = waitForStatus(inState(HelperStatus::State::searching));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->detail, "No bridge is connected to this Mac.");
    EXPECT_EQ(status->pid, helper->pid());
    EXPECT_FALSE(status->port);

    // Written once: the atomic replacement would give the file a new inode.
    struct stat before{}, after{};
    ASSERT_EQ(stat(HelperStatus::url().c_str(), &before), 0);
    std::this_thread::sleep_for(2500ms);
    ASSERT_EQ(stat(HelperStatus::url().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    stopService();
    // The status file goes with the service, so a reader can't take an old status for a live one.
    EXPECT_FALSE(std::filesystem::exists(HelperStatus::url()));
}

// Without the simulated IOKit the service finds nothing, which looks like no bridge: it says
// why, once, and again only when the reason changes, while the status stays as it was.
TEST(ServiceWithoutIOKit, SaysOncePerChangeWhyItsSocketCannotBeReached) {
    TemporaryStateDirectory state;
    const std::string socketPath = state.file("iokit.sock");
    // Nothing exists at socketPath yet, so the first attempts to connect fail with "No such file
    // or directory".
    ChildProcess helper(helperProgram, {"--service", "--dry-run"}, {{"CORVANE_IOKIT_SOCKET", socketPath}});
    auto status = waitForStatus(inState(HelperStatus::State::searching));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->detail, "No bridge is connected to this Mac.");
    const std::string prefix = "CorvaneInput: Cannot reach the simulated IOKit at CORVANE_IOKIT_SOCKET=" + socketPath;
    const std::string consequence = ", so no driver or bridge can be found.";
    EXPECT_TRUE(helper.waitForStderr(prefix + " (No such file or directory)" + consequence, 3s));
    // Leaves time for further attempts with the same reason. A repeated message would show up as
    // an extra line in the count at the end.
    std::this_thread::sleep_for(2200ms);

    // A socket file that nobody listens on refuses the connection.
    int bound = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(bound, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the array is copied. With the address zeroed above, the path stays
    // terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(helper.waitForStderr(prefix + " (Connection refused)" + consequence, 3s));
    std::this_thread::sleep_for(2200ms);
    // Closing the descriptor doesn't remove the socket's file, so the reason remains a refused
    // connection and doesn't change back.
    close(bound);

    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(5s).code, 0);
    // One line for the missing file and one for the refused connection; a third would mean that a
    // reason was repeated.
    EXPECT_EQ(helper.lines(ChildProcess::Stream::err).size(), 2u) << helper.text(ChildProcess::Stream::err);
}

// /dev/null can be opened but is no terminal, so the service has to tell a wrong device from a
// missing one.
TEST_F(Service, APortThatIsNoConsoleIsPublishedAsSuch) {
    startService({"--port", "/dev/null"});
    const std::string problem = "/dev/null is not a serial console; give --port the bridge's console.";
    // Waits for the text, not the state: `searching` is also the state when no bridge is
    // connected, so the state alone wouldn't show that the port was judged.
    auto status = waitForStatus([&](const HelperStatus& s) { return s.detail == problem; });
    ASSERT_TRUE(status) << helper->text(ChildProcess::Stream::err);
    EXPECT_EQ(status->state, HelperStatus::State::searching);
    EXPECT_TRUE(helper->waitForStderr("CorvaneInput: " + problem + "; trying again.", 3s));
    stopService();
}

// The retry repeats every second; who holds the console is said once, until it changes.
TEST_F(Service, NamesTheConsolesOtherOwnerOnce) {
    PtyBridge bridge;
    // The holder has to be there before the service starts, so that the service's first try
    // already finds the console taken.
    ConsoleHolder holder(bridge.path());
    startService({"--port", bridge.path()});
    auto status = waitForStatus(inState(HelperStatus::State::consoleBusy));
    ASSERT_TRUE(status) << helper->text(ChildProcess::Stream::err);
    EXPECT_EQ(status->detail, "Console has another owner; quit its setup app or other helper.");
    // The odd ".; " is expected: the status detail keeps its full stop and the retry suffix is
    // added after it. Lines are compared whole, so a change to either text must be made here too.
    const std::string retry = "CorvaneInput: Console has another owner; quit its setup app or other helper.; trying again.";
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    std::vector<std::string> err;
    // Polls until three retries are seen or 8 s have passed. Several retries are needed, or a
    // single owner line would prove nothing about repetition.
    do {
        std::this_thread::sleep_for(100ms);
        err = helper->lines(ChildProcess::Stream::err);
    } while (std::count(err.begin(), err.end(), retry) < 3 && std::chrono::steady_clock::now() < deadline);
    stopService();
    // Read again after the end, to include lines written since the last poll. One more retry may
    // have come in that time, hence "at least 3" below, while the owner's line must still count
    // exactly 1.
    err = helper->lines(ChildProcess::Stream::err);
    EXPECT_GE(std::count(err.begin(), err.end(), retry), 3);
    EXPECT_EQ(std::count(err.begin(), err.end(), "CorvaneInput: " + holder.ownerLine()), 1)
        << helper->text(ChildProcess::Stream::err);
}

TEST_F(Service, ADiscoveredBridgeRunsAndSharesItsConsoleThroughTheRelay) {
    ScriptedBridge::Options options;
    options.reports = {"2 49 000000000000000000000001"};
    // Keeps reports flowing for the whole test; the cached answer to "s" further down depends on
    // it.
    options.repeatReports = true;
    ScriptedBridge bridge(options);
    publishBridge(bridge.path());
    startService();

    auto status = waitForStatus(inState(HelperStatus::State::running));
    ASSERT_TRUE(status) << helper->text(ChildProcess::Stream::err);
    EXPECT_EQ(status->detail, "Connected to the bridge.");
    EXPECT_EQ(status->port, bridge.path());
    EXPECT_EQ(status->relay, state.file("console.sock"));
    EXPECT_EQ(status->trackpad, true);
    EXPECT_FALSE(status->mouseDriver);  // a dry run has no virtual mouse to speak of

    struct stat socketInfo{};
    ASSERT_EQ(stat(state.file("console.sock").c_str(), &socketInfo), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(socketInfo.st_mode & 0777, 0600u);

    RelayClient client(state.file("console.sock"));
    ASSERT_TRUE(client.connected());
    client.collectFor(100ms);  // the helper takes the client on its next turn
    bridge.say("EVT link device=mouse connected=1");
    // Of these three commands the relay must pass the first and the last and drop "input on 5",
    // which would interfere with the service's own streaming. "inputs" shares its beginning, so a
    // filter that went by prefix alone would fail here.
    client.send("pair mouse");
    client.send("input on 5");
    client.send("inputs");
    auto relayed = client.collectFor(800ms);
    EXPECT_NE(std::find(relayed.begin(), relayed.end(), "EVT link device=mouse connected=1"), relayed.end());
    for (const auto& line : relayed) EXPECT_FALSE(startsWith(line, "EVT input")) << line;
    EXPECT_TRUE(bridge.waitFor("pair mouse"));
    EXPECT_TRUE(bridge.waitFor("inputs"));
    // Checked after "inputs" has arrived. That was sent later, so a forwarded "input on 5" would
    // normally be in the list by now.
    for (const auto& line : bridge.received()) EXPECT_NE(line, "input on 5");

    // "s" goes to the bridge unless reports are flowing; here they flow, so the cache answers.
    client.send("s");
    auto answered = client.collectFor(500ms);
    EXPECT_NE(std::find(answered.begin(), answered.end(), "EVT capabilities version=2 combined=1"), answered.end());

    stopService();
    EXPECT_FALSE(std::filesystem::exists(HelperStatus::url()));
    EXPECT_FALSE(std::filesystem::exists(state.file("console.sock")));
}

TEST_F(Service, HoldsItsConsoleIgnoringModemLinesAndReceiving) {
    ScriptedBridge bridge;
    publishBridge(bridge.path());
    startService();
    ASSERT_TRUE(waitForStatus(inState(HelperStatus::State::running))) << helper->text(ChildProcess::Stream::err);
    // Compared with both flags, since a bare test for non-zero would pass with one of them set. It
    // is read while the service runs, because these are the settings the service gave the
    // terminal.
    EXPECT_EQ(bridge.attributes().c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    stopService();
}

TEST_F(Service, YieldsToAHoldAndReconnectsWhenItIsReleased) {
    ScriptedBridge bridge;
    publishBridge(bridge.path());
    startService();
    ASSERT_TRUE(waitForStatus(inState(HelperStatus::State::running)));
    // Kept because the "input off" expected below must name the same token; zero would mean that
    // no stream is on.
    const std::uint32_t token = bridge.streaming();
    ASSERT_NE(token, 0u);

    // The setup app takes the hold: this test process is its live holder.
    {
        // The inner scope closes the file, which flushes the process id to disk before the wait
        // begins. Without it the service could find an empty hold.
        std::ofstream hold(state.file("console-hold"));
        hold << getpid();
    }
    auto status = waitForStatus(inState(HelperStatus::State::yielded), 2s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->detail, "The setup app is using the bridge.");
    EXPECT_TRUE(bridge.waitFor("input off " + std::to_string(token), 2s));
    EXPECT_TRUE(helper->waitForStderr("CorvaneInput: The setup app is using the bridge.; trying again.", 2s));

    // Removing the file is the release. The same process must return to running without a restart.
    std::filesystem::remove(state.file("console-hold"));
    EXPECT_TRUE(waitForStatus(inState(HelperStatus::State::running), 5s));
    stopService();
}

TEST_F(Service, SkipsABridgeWithSingleDeviceFirmwareWhileItStaysPlugged) {
    ScriptedBridge::Options options;
    // There is no combined=1 in this answer, which is what makes the bridge unusable for the
    // service.
    options.capabilities = "EVT capabilities version=1 trackpad=1";
    ScriptedBridge bridge(options);
    publishBridge(bridge.path());
    startService();

    auto status = waitForStatus(inState(HelperStatus::State::otherFirmware), 8s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(helper->waitForStderr(
        "CorvaneInput: This Pico is running single-device firmware; install the combined-input image first.; "
        "trying again.",
        2s));
    // The state is otherFirmware before and after, so the second stage, with the bridge now
    // skipped, can be told by its detail alone.
    status = waitForStatus(
        [](const HelperStatus& s) { return s.detail == "Every connected bridge serves one device."; }, 3s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, HelperStatus::State::otherFirmware);
    stopService();
}

TEST_F(Service, EndsWhenItsExecutableIsReplacedWhileNoBridgeIsConnected) {
    startService();
    ASSERT_TRUE(waitForStatus(inState(HelperStatus::State::searching)));
    // Moving the modification time is enough to count as a replacement. The jump of 10 s makes the
    // difference clear even where file times are coarse.
    std::filesystem::last_write_time(executable, std::filesystem::last_write_time(executable) + 10s);
    auto status = helper->waitForExit(5s);
    EXPECT_EQ(status.code, 0);
    // The process has ended and can print nothing more, so no waiting time is needed.
    EXPECT_TRUE(helper->waitForStdout("Corvane was updated; restarting the helper.", 0ms));
    EXPECT_FALSE(std::filesystem::exists(HelperStatus::url()));
}

TEST_F(Service, EndsSilentlyWhenItsExecutableIsReplacedWhileConnected) {
    ScriptedBridge bridge;
    publishBridge(bridge.path());
    startService();
    ASSERT_TRUE(waitForStatus(inState(HelperStatus::State::running)));
    std::filesystem::last_write_time(executable, std::filesystem::last_write_time(executable) + 10s);
    auto status = helper->waitForExit(3s);
    EXPECT_EQ(status.code, 0);
    // Unlike the case without a bridge, nothing is announced on either stream. The shorter text
    // also catches a message with a different ending.
    EXPECT_FALSE(helper->waitForStdout("Corvane was updated", 0ms));
    EXPECT_TRUE(helper->lines(ChildProcess::Stream::err).empty()) << helper->text(ChildProcess::Stream::err);
    // Even on this path the stream is switched off before the end. The token wasn't recorded in
    // this test, so the beginning of the line is matched.
    EXPECT_TRUE(bridge.waitFor([](const std::string& l) { return startsWith(l, "input off "); }, 2s));
}

} // namespace
