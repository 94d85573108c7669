// The service's log as launchd leaves it to the service: standard output and error on /dev/null,
// the Linux build told by CORVANE_SYSTEM_LOG to take the system for launchd's, the bridge
// simulator on the console. What happens to the log from outside (moved away, removed, a link
// put at its path) and from a bridge that floods it is judged on the files.
#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/BridgeSimulator.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/RelayClient.h"
#include "support/Rig.h"
#include "support/TemporaryStateDirectory.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <unistd.h>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// Generous: the service reconnects and writes within a second or two even on a loaded machine.
constexpr auto patience = 20s;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A log line without its local date and time ("2026-12-17 09:04:05 ").
std::string unstamped(const std::string& line) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
    return std::regex_replace(line, stamp, "", std::regex_constants::format_first_only);
}

class DroppedOutput : public ::testing::Test {
protected:
    std::string log() const { return state.file("input-helper.log"); }
    std::string systemLog() const { return state.file("system.log"); }

    // The service on the simulator's console, started as launchd starts it: every standard
    // stream on /dev/null.
    void startService(const std::vector<std::string>& simulatorArguments = {}) {
        bridge = std::make_unique<BridgeSimulator>(simulatorArguments);
        helper = std::make_unique<ChildProcess>(
            "/bin/sh",
            std::vector<std::string>{"-c", "exec \"$0\" \"$@\" </dev/null >/dev/null 2>&1", helperProgram,
                                     "--service", "--dry-run", "--port", bridge->path()},
            std::map<std::string, std::string>{{"CORVANE_SYSTEM_LOG", systemLog()}});
    }

    // SIGTERM ends it with status 0. Its standard error is the log, so a sanitizer's report
    // lands there.
    void stopService() {
        helper->sendSignal(SIGTERM);
        EXPECT_EQ(helper->waitForExit(10s).code, 0) << everything();
        for (const char* marker : {"runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"})
            EXPECT_EQ(everything().find(marker), std::string::npos) << everything();
    }

    // Both halves of the log, older first.
    std::string everything() const { return readText(log() + ".1") + readText(log()); }

    bool logHolds(const std::string& path, const std::string& text) {
        return eventually([&] { return readText(path).find(text) != std::string::npos; }, patience);
    }

    TemporaryStateDirectory state;
    std::unique_ptr<BridgeSimulator> bridge;
    std::unique_ptr<ChildProcess> helper;
};

// The bridge says something new for every pairing asked through the relay, as the setup app asks.
bool pairingShown(const std::string& relay, const std::string& log) {
    RelayClient client(relay);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    do {
        // Asked again until seen: a client is taken on the helper's next turn.
        client.send("pair trackpad");
        if (eventually([&] { return readText(log).find("EVT pair.started device=trackpad") != std::string::npos; },
                       1s))
            return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

struct OutsideCase {
    const char* name;
    bool keptAside;  // moved to another name, else removed
};

class LogTakenAway : public DroppedOutput, public ::testing::WithParamInterface<OutsideCase> {};

// Whoever moves or removes the log (a user, a tidy-up script) must find the next lines at its
// path again, and the file set aside no longer growing.
TEST_P(LogTakenAway, TheNextLinesGoToANewLogAtItsPath) {
    startService();
    ASSERT_TRUE(logHolds(log(), "Combined input ready.")) << everything();
    const std::string aside = state.file("aside.log");
    if (GetParam().keptAside) {
        ASSERT_EQ(std::rename(log().c_str(), aside.c_str()), 0);
    } else {
        ASSERT_EQ(std::remove(log().c_str()), 0);
    }
    const std::string before = readText(aside);

    EXPECT_TRUE(pairingShown(state.file("console.sock"), log())) << "nothing new at " << log() << ":\n"
                                                                  << readText(log()) << "\nset aside:\n"
                                                                  << readText(aside);
    EXPECT_EQ(readText(aside), before) << "the log set aside went on growing";
    for (const char* stream : {"1", "2"}) {
        std::error_code ignored;
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(helper->pid()) + "/fd/" + stream, ignored),
                  log())
            << "descriptor " << stream;
    }
    stopService();
    EXPECT_NE(readText(log()).find("Helper stopped; nothing is held."), std::string::npos) << readText(log());
}

INSTANTIATE_TEST_SUITE_P(Outside, LogTakenAway,
                         ::testing::Values(OutsideCase{"MovedAway", true}, OutsideCase{"Removed", false}),
                         caseName<OutsideCase>);

// A recording in which the bridge, once streaming, says the same firmware line `floodLines` times
// in 4 s (100 every 10 ms, ready records in between), then one other line.
constexpr int floodLines = 40'000;
const std::string floodLine = "EVT firmware note=core 1 watchdog fired, restarting";
const std::string floodEnd = "EVT firmware note=flood over";

std::string writeFloodRecording(const std::string& path) {
    std::ofstream out(path);
    out << "# corvane console recording 1\n"
           "# a bridge that floods its console\n"
           "0 @ open /dev/pts/0\n"
           "187 > s\n"
           "667 < EVT capabilities combined=1 version=2.1 devices=trackpad,mouse,keyboard\n"
           "854 > input on 3079485209\n"
           "954 < EVT input.ready 1 3079485209 1000000 0\n";
    std::uint64_t time = 954, bridgeTime = 1'000'000;
    for (int sent = 0; sent < floodLines; sent += 100) {
        time += 10'000;
        bridgeTime += 10'000;
        for (int i = 0; i < 100; ++i) out << time << " < " << floodLine << "\n";
        if (sent % 1000 == 900) out << time << " < EVT input.ready 1 3079485209 " << bridgeTime << " 0\n";
    }
    out << time + 1000 << " < " << floodEnd << "\n";
    return path;
}

// 40 000 lines unfolded would be about 3 MB of log, rotated away twice with the service's own
// lines in it; folded, the line is written once and then counted.
TEST_F(DroppedOutput, ABridgesFloodIsFoldedAndTheServicesOwnLinesStay) {
    startService({"--replay", writeFloodRecording(state.file("flood.rec"))});
    ASSERT_TRUE(logHolds(log(), floodEnd)) << everything();
    stopService();

    const auto lines = linesOf(everything());
    std::vector<std::string> kept;
    for (const auto& line : lines) kept.push_back(unstamped(line));
    for (const std::string own : {"Dry run: the bridge's reports are checked and nothing is sent to the driver.",
                                  "Combined input ready. A device starts once it reports nothing held."})
        EXPECT_NE(std::find(kept.begin(), kept.end(), own), kept.end()) << own << " is gone";
    EXPECT_EQ(std::count(kept.begin(), kept.end(), floodLine), 1) << lines.size() << " lines in the log";
    // Every repeat is counted, in one line a minute at most.
    const std::string counted = " more times: " + floodLine;
    std::uint64_t repeats = 0;
    for (const auto& line : kept)
        if (line.starts_with("Repeated ") && line.ends_with(counted))
            repeats += std::stoull(line.substr(9, line.size() - 9 - counted.size()));
    EXPECT_EQ(repeats, floodLines - 1u) << "counted in the log";
    EXPECT_FALSE(std::filesystem::exists(log() + ".1")) << "rotated by a folded flood";
}

struct LinkCase {
    const char* name;
    bool targetExists;
};

class LinkAtTheLogsPath : public DroppedOutput, public ::testing::WithParamInterface<LinkCase> {};

// The service's standard error is /dev/null, so the reason nothing is logged is said where the
// user can read it: the system's log, once. The link and what it names stay as they were.
TEST_P(LinkAtTheLogsPath, IsNotFollowedAndTheSystemsLogSaysWhyOnce) {
    const std::string target = state.file("elsewhere");
    if (GetParam().targetExists) writeText(target, "the user's own file\n");
    ASSERT_EQ(symlink(target.c_str(), log().c_str()), 0);
    startService();
    const std::string why = "Nothing is logged: " + log() + " is a link, and the log follows none.";
    EXPECT_TRUE(logHolds(systemLog(), why)) << readText(systemLog());
    // Running on the bridge: it went on without a log.
    EXPECT_TRUE(waitForStatus(runningOn(bridge->path()), patience)) << lastStatus();
    stopService();

    EXPECT_EQ(linesOf(readText(systemLog())), std::vector<std::string>{why});
    EXPECT_TRUE(std::filesystem::is_symlink(log()));
    if (GetParam().targetExists) {
        EXPECT_EQ(readText(target), "the user's own file\n");
    } else {
        EXPECT_FALSE(std::filesystem::exists(target)) << readText(target);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, LinkAtTheLogsPath,
                         ::testing::Values(LinkCase{"ToAFile", true}, LinkCase{"Dangling", false}),
                         caseName<LinkCase>);

} // namespace
