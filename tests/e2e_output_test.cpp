// Where the helper's own output goes, end to end: a trace or recording on a FIFO whose reader
// pauses, standard output and error on a terminal that stopped draining, a device or disk that
// takes no more, and files another user could read or redirect. The bridge streams throughout;
// the driver must keep getting frames, and SIGTERM must end the run at once.
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/ScriptedBridge.h"
#include "support/SourceTree.h"
#include "support/TemporaryDirectory.h"
#include "support/TemporaryStateDirectory.h"
#include "support/VirtualDriver.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr uid_t nobody = 65534;

// A report every 100 ms: both devices arm, then a finger rests and the button goes down.
ScriptedBridge::Options streaming() {
    ScriptedBridge::Options options;
    options.reports = {"2 49 000000000000000000000001", "3 18 00000000000000", "2 49 000000000080140a1e280100",
                       "3 18 01000000000000"};
    options.repeatReports = true;
    return options;
}

std::int64_t frames(VirtualDriver& driver) {
    const json state = driverState(driver);
    return state["trackpad"]["frames"].get<std::int64_t>() + state["mouse"]["frames"].get<std::int64_t>();
}

// The threads of process `pid`; none without /proc.
std::optional<std::size_t> threads(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
    if (error) return std::nullopt;
    return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

void expectOneThread(ChildProcess& helper) {
    const auto count = threads(helper.pid());
    ASSERT_TRUE(count) << "the helper's threads cannot be counted without /proc";
    EXPECT_EQ(*count, 1u) << "threads of the helper";
}

// SIGTERM ends the helper within a second: each output still waiting gets 200 ms at the end, and
// the rest is the margin for a loaded machine. A helper stuck in a write never ends at all.
void expectAPromptStop(ChildProcess& helper, int code) {
    const auto stop = std::chrono::steady_clock::now();
    helper.sendSignal(SIGTERM);
    const auto status = helper.waitForExit(4s);
    EXPECT_FALSE(status.timedOut) << "SIGTERM did not end the run";
    EXPECT_EQ(status.code, code == 0 ? std::optional<int>(0) : std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 1s);
}

// Frames keep reaching the driver for a while, all from the helper's one thread, and then
// SIGTERM ends the run at once.
void expectForwardingAndAPromptStop(ChildProcess& helper, VirtualDriver& driver) {
    auto [started, state] = waitForDriver(driver, [](const json& s) {
        return s["trackpad"]["frames"].get<int>() + s["mouse"]["frames"].get<int>() > 0;
    });
    ASSERT_TRUE(started) << state.dump() << helper.text(ChildProcess::Stream::err);
    // Time for whatever room the reader left to fill up.
    std::this_thread::sleep_for(1500ms);
    const std::int64_t before = frames(driver);
    std::this_thread::sleep_for(2s);
    EXPECT_GE(frames(driver), before + 5) << "forwarding stalled";
    expectOneThread(helper);
    expectAPromptStop(helper, 0);
}

// A FIFO whose reader opened it and then stopped reading, with the pipe already full.
class PausedFifo {
public:
    PausedFifo() : dir_("corvane-fifo"), path_(dir_.path() + "/fifo") {
        if (mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        const int writer = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        const std::string chunk(4096, 'x');
        while (write(writer, chunk.data(), chunk.size()) > 0) {
        }
        close(writer);
    }
    ~PausedFifo() { close(reader_); }
    const std::string& path() const { return path_; }

private:
    TemporaryDirectory dir_;
    std::string path_;
    int reader_ = -1;
};

struct FifoCase {
    const char* name;
    const char* option;
};

class PausedReader : public ::testing::TestWithParam<FifoCase> {};

TEST_P(PausedReader, NeverStallsForwardingNorTheStop) {
    VirtualDriver driver;
    ScriptedBridge bridge(streaming());
    PausedFifo fifo;
    ChildProcess helper(helperProgram, {"--port", bridge.path(), GetParam().option, fifo.path()});
    expectForwardingAndAPromptStop(helper, driver);
}

INSTANTIATE_TEST_SUITE_P(Output, PausedReader,
                         ::testing::Values(FifoCase{"Trace", "--trace"}, FifoCase{"Recording", "--record"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The service, with its trace on a FIFO whose reader paused and its output on pipes.
TEST(Output, TheServiceWithAPausedTraceReaderKeepsOneThreadAndForwarding) {
    TemporaryStateDirectory state;
    VirtualDriver driver;
    ScriptedBridge bridge(streaming());
    json answer = json::parse(
        driver.request(R"({"op":"sim.addSerial","path":")" + bridge.path() + R"(","vendor":1452,"product":801})"));
    ASSERT_EQ(answer["result"], 0) << answer.dump();
    PausedFifo fifo;
    ChildProcess helper(helperProgram, {"--service", "--trace", fifo.path()});
    expectForwardingAndAPromptStop(helper, driver);
}

const std::filesystem::path& recordings = corvane::testing::shippedRecordings;

class AnalysisWithAPausedTrace : public ::testing::TestWithParam<const char*> {};

// An analysis whose trace goes to standard error, a pipe whose reader paused, and whose
// recording arrives through a FIFO the test writes: half of it, then the analysis is seen
// at work with one thread, and SIGTERM ends it.
TEST_P(AnalysisWithAPausedTrace, HasOneThreadAndEndsAtOnce) {
    const std::string recording = readText((recordings / GetParam()).string());
    ASSERT_FALSE(recording.empty());
    TemporaryDirectory dir("corvane-analysis");
    const std::string source = dir.path() + "/recording";
    ASSERT_EQ(mkfifo(source.c_str(), 0600), 0);
    PausedFifo trace;
    ChildProcess helper("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>" + trace.path(), helperProgram, "--analyze", source,
                                    "--trace"});
    // The helper opening the recording is the start of its analysis.
    int writer = -1;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         writer < 0 && !helper.exited() && std::chrono::steady_clock::now() < deadline;) {
        writer = open(source.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0) helper.waitForLine(ChildProcess::Stream::out, [](const std::string&) { return false; }, 10ms);
    }
    ASSERT_GE(writer, 0) << "the helper never opened the recording\n" << helper.text(ChildProcess::Stream::out);
    const std::string half = recording.substr(0, recording.find('\n', recording.size() / 2) + 1);
    ASSERT_EQ(write(writer, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    // Once it has read that half, the helper analyses it and waits for the rest.
    int unread = 1;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         unread > 0 && std::chrono::steady_clock::now() < deadline && ioctl(writer, FIONREAD, &unread) == 0;)
        helper.waitForLine(ChildProcess::Stream::out, [](const std::string&) { return false; }, 10ms);
    EXPECT_EQ(unread, 0) << "the helper never read the recording";
    expectOneThread(helper);
    expectAPromptStop(helper, SIGTERM);
    close(writer);
}

INSTANTIATE_TEST_SUITE_P(Output, AnalysisWithAPausedTrace, ::testing::Values("clean.rec", "stalls.rec", "malformed.rec"),
                         [](const auto& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

// A FIFO nobody reads would hold the start in open() for ever.
TEST(Output, AFifoWithoutAReaderIsRefusedAtTheStart) {
    TemporaryDirectory dir("corvane-fifo");
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess helper(helperProgram, {"--port", "/nonexistent/console", "--dry-run", "--trace", fifo});
    const auto status = helper.waitForExit(5s);
    EXPECT_FALSE(status.timedOut);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(helper.lines(ChildProcess::Stream::err),
              std::vector<std::string>{"CorvaneInput: Cannot write the trace " + fifo + ": no process is reading it"});
}

// Standard output and error on a terminal nobody reads any more, all but full: the next lines
// fit in part, and the trace on standard error writes a line about every 25 ms.
TEST(Output, ATerminalThatStoppedDrainingNeverStallsForwardingNorTheStop) {
    VirtualDriver driver;
    ScriptedBridge bridge(streaming());
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    const int filler = open(terminal.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    for (std::size_t size : {4096, 256, 16, 1}) {
        const std::string chunk(size, 'x');
        while (write(filler, chunk.data(), chunk.size()) > 0) {
        }
    }
    char byte;
    (void)read(master, &byte, 1);  // room for a few lines, then none
    ChildProcess helper("/bin/sh", {"-c", "exec \"$0\" \"$@\" >" + terminal + " 2>&1", helperProgram, "--port",
                                    bridge.path(), "--trace"});
    expectForwardingAndAPromptStop(helper, driver);
    close(filler);
    close(master);
}

// A trace that cannot be written says so once, and the run goes on.
TEST(Output, ATraceOnADeviceThatTakesNothingStopsWithOneLine) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ScriptedBridge bridge(streaming());
    ChildProcess helper(helperProgram, {"--port", bridge.path(), "--dry-run", "--trace", "/dev/full"});
    const std::string stopped = "CorvaneInput: Cannot write the trace /dev/full: No space left on device; trace stopped.";
    EXPECT_TRUE(helper.waitForStderr(stopped, 5s)) << helper.text(ChildProcess::Stream::err);
    ASSERT_TRUE(helper.waitForStdout("Combined input ready.", 5s));
    std::this_thread::sleep_for(500ms);
    helper.writeStdin("quit\n");
    EXPECT_EQ(helper.waitForExit(5s).code, 0);
    EXPECT_EQ(helper.lines(ChildProcess::Stream::err), std::vector<std::string>{stopped});
}

// A disk that fills up mid-line (here a file size limit, which fails the write the same way):
// the line that did not fit is taken back whole, and the trace stops with one line.
TEST(Output, ALineTheDiskCannotTakeWholeIsDroppedWhole) {
    TemporaryDirectory dir("corvane-full");
    const std::string trace = dir.path() + "/trace";
    ScriptedBridge bridge(streaming());
    // 4 blocks of 512 bytes; the signal the limit raises is ignored, as an ordinary full disk raises none.
    ChildProcess helper("/bin/sh", {"-c", "ulimit -f 4; trap '' XFSZ; exec \"$0\" \"$@\"", helperProgram, "--port",
                                    bridge.path(), "--dry-run", "--trace", trace});
    EXPECT_TRUE(helper.waitForStderr("CorvaneInput: Cannot write the trace " + trace + ": File too large; trace stopped.", 5s))
        << helper.text(ChildProcess::Stream::err);
    helper.writeStdin("quit\n");
    EXPECT_EQ(helper.waitForExit(5s).code, 0);
    const std::string text = readText(trace);
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), 2048u);
    EXPECT_EQ(text.back(), '\n') << text;
}

// The bridge's C1 controls and bidirectional overrides reach a trace file escaped, as the
// recording escapes bytes, so the trace can be shown on a terminal.
TEST(Output, TerminalControlsFromTheBridgeAreEscapedInTheTrace) {
    TemporaryDirectory dir("corvane-escape");
    const std::string trace = dir.path() + "/trace";
    ScriptedBridge bridge(streaming());
    ChildProcess helper(helperProgram, {"--port", bridge.path(), "--dry-run", "--trace", trace});
    ASSERT_TRUE(helper.waitForStdout("Combined input ready.", 5s)) << helper.text(ChildProcess::Stream::err);
    bridge.say("EVT firmware image=\xC2\x9B" "31mred \xE2\x80\xAE" "cod.exe \xE2\x81\xA6x\xE2\x81\xA9 \x1B[2J pic\xC3\xB6");
    ASSERT_TRUE(helper.waitForStdout("EVT firmware image=", 3s));
    helper.writeStdin("quit\n");
    EXPECT_EQ(helper.waitForExit(5s).code, 0);
    const std::string text = readText(trace);
    EXPECT_NE(text.find("< EVT firmware image=\\xc2\\x9b31mred \\xe2\\x80\\xaecod.exe \\xe2\\x81\\xa6x\\xe2\\x81\\xa9 "
                        "\\x1b[2J pic\xC3\xB6 => shown"),
              std::string::npos)
        << text;
}

// Traces and recordings carry pairing codes: created for their owner only, never written into
// another user's file, never through another user's link in a shared directory.
TEST(Output, TracesAndRecordingsArePrivate) {
    TemporaryDirectory dir("corvane-private");
    const std::string trace = dir.path() + "/new.trace", recording = dir.path() + "/new.rec";
    ChildProcess created(helperProgram, {"--port", "/nonexistent/console", "--dry-run", "--trace", trace, "--record", recording});
    EXPECT_EQ(created.waitForExit(5s).code, 1);
    for (const auto& path : {trace, recording}) {
        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 077, 0u) << path;
    }

    if (geteuid() != 0) GTEST_SKIP() << "Making another user's file needs root.";
    const std::string theirs = dir.path() + "/theirs", mine = dir.path() + "/profile", shared = dir.path() + "/tmp";
    writeText(theirs, "their session\n");
    writeText(mine, "export PATH\n");
    ASSERT_EQ(chown(theirs.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(symlink(mine.c_str(), (shared + "/corvane.trace").c_str()), 0);
    ASSERT_EQ(lchown((shared + "/corvane.trace").c_str(), nobody, nobody), 0);

    const struct {
        const char* option;
        std::string path;
        std::string error;
    } refused[] = {
        {"--record", theirs, "CorvaneInput: Cannot write the recording " + theirs + ": it belongs to another user"},
        {"--trace", shared + "/corvane.trace",
         "CorvaneInput: Cannot write the trace " + shared +
             "/corvane.trace: it is a link another user made in a shared directory"},
    };
    for (const auto& c : refused) {
        ChildProcess helper(helperProgram, {"--port", "/nonexistent/console", "--dry-run", c.option, c.path});
        EXPECT_EQ(helper.waitForExit(5s).code, 1);
        EXPECT_EQ(helper.lines(ChildProcess::Stream::err), std::vector<std::string>{c.error});
    }
    EXPECT_EQ(readText(theirs), "their session\n");
    EXPECT_EQ(readText(mine), "export PATH\n");
}

} // namespace
