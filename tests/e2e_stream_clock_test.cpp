// The stream's clock with the bridge simulator: a latency episode lets go of nothing, and a
// bridge whose records fall behind faster than a clock drifts is caught.
#include "support/BridgeSimulator.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/TemporaryStateDirectory.h"
#include "support/VirtualDriver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// The driver's watchdog is set far beyond the test, so that whatever is let go was let go by
// the helper.
const std::vector<std::string> slowWatchdog = {"--multitouch-delay", "50", "--watchdog-ms", "60000"};

// The resets a "Reports: ...; stream resets: S." line counts.
std::optional<long> resets(const std::string& line) {
    static const std::string marker = "; stream resets: ";
    const auto at = line.find(marker);
    if (at == std::string::npos) return std::nullopt;
    return std::stol(line.substr(at + marker.size()));
}

bool isSummary(const std::string& line) { return line.rfind("Reports: ", 0) == 0 && resets(line); }

// 40 ms more latency for 3 s, then none: the records after it are on time, and the finger and
// the button held all along stay held.
TEST(StreamClock, ALatencyEpisodeLetsGoOfNothing) {
    TemporaryStateDirectory state;
    VirtualDriver driver(slowWatchdog);
    BridgeSimulator bridge({"--trace", writeHoldingTrace(state.file("holding.trace"), 60), "--fault", "latency:2"});
    ChildProcess helper(helperProgram, {"--port", bridge.path()});
    ASSERT_TRUE(helper.waitForStdout("Helper started; reports go to the Corvane driver"))
        << helper.text(ChildProcess::Stream::err);
    auto [holding, before] = waitForDriver(driver, bothHeld);
    ASSERT_TRUE(holding) << before.dump() << "\n" << helper.text(ChildProcess::Stream::out);
    ASSERT_TRUE(bridge.process().waitForStderr("bridge-sim: fault latency"))
        << bridge.process().text(ChildProcess::Stream::err);

    // Summaries come every 5 s: the second after the episode began is at least 2 s after it
    // ended, when the records that came after it have been judged.
    ASSERT_TRUE(helper.waitForLine(ChildProcess::Stream::out, isSummary, 15s));
    const auto summary = helper.waitForLine(ChildProcess::Stream::out, isSummary, 15s);
    ASSERT_TRUE(summary) << helper.text(ChildProcess::Stream::out);
    EXPECT_EQ(resets(*summary), 0) << helper.text(ChildProcess::Stream::out);
    const auto after = driverState(driver);
    EXPECT_TRUE(bothHeld(after)) << after.dump();

    helper.writeStdin("quit\n");
    EXPECT_EQ(helper.waitForExit(5s).code, 0) << helper.text(ChildProcess::Stream::err);
}

// A bridge clock 10 % slow: its records are 100 ms later every second, and the late limit sees
// it within seconds (5 s at most, as the session's unit tests show; here the bound is the two
// or three summaries a loaded machine may need).
TEST(StreamClock, ABridgeTenPercentSlowIsCaught) {
    BridgeSimulator bridge({"--clock-rate", "0.9", "--gesture", "finger"});
    ChildProcess helper(helperProgram, {"--port", bridge.path(), "--dry-run"});
    ASSERT_TRUE(helper.waitForStdout("Combined input ready.")) << helper.text(ChildProcess::Stream::err);
    const auto reset = [](const std::string& line) { return isSummary(line) && resets(line) > 0; };
    EXPECT_TRUE(helper.waitForLine(ChildProcess::Stream::out, reset, 15s)) << helper.text(ChildProcess::Stream::out);
    helper.writeStdin("quit\n");
    EXPECT_EQ(helper.waitForExit(5s).code, 0) << helper.text(ChildProcess::Stream::err);
}

} // namespace
