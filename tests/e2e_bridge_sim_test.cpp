// The bridge simulator, driven as the helper drives the real bridge: through its console.
#include "CorvaneInput/stream/InputStreamRecord.h"
#include "CorvaneInput/stream/PointerFrame.h"
#include "CorvaneInput/platform/Platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn so that the simulator runs with the test's own environment. POSIX leaves
// it to the program to declare this variable.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using corvane::InputStreamRecord;
using Clock = std::chrono::steady_clock;

// The build supplies the directory through a macro. The same string serves as the file to execute
// and as the child's argv[0].
const char* const simulator = CORVANE_BINARY_DIR "/tools/bridge-sim/corvane-bridge-sim";

// Generous bounds for things that should take milliseconds; they only stop a broken run.
constexpr auto patience = 5s;

// Splits on any run of whitespace, so repeated or trailing blanks give no empty words, and a blank
// line gives an empty vector.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> result;
    std::istringstream stream(line);
    for (std::string word; stream >> word;) result.push_back(word);
    return result;
}

// Compares whole words, so "combined=1" is not found in a line that carries "combined=10", as a
// plain substring search would have it.
bool hasField(const std::string& line, const std::string& field) {
    for (const auto& each : fields(line))
        if (each == field) return true;
    return false;
}

bool startsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

// Reads one LF-ended line from a descriptor, waiting at most until `deadline`.
std::optional<std::string> readLine(int fd, std::string& pending, Clock::time_point deadline) {
    while (true) {
        // Buffered text is served before the clock is looked at, so a line that has already
        // arrived is returned even after the deadline. One read may bring several lines; the rest
        // stay in `pending` for later calls, which is why the caller must pass the same string
        // each time.
        if (auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // The cast drops fractions, so less than a millisecond left counts as expired. Otherwise
        // poll would get a timeout of 0 and the loop would spin until the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd entry{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the check above then decides
        // whether time is up.
        if (poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        // End of file and real errors give nullopt, just as a timeout does, so callers cannot tell
        // them apart. EAGAIN can come from a non-blocking console and merely means another wait.
        // An unfinished line stays in `pending`.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) pending.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return std::nullopt;
    }
}

// The simulator as a child process; its first output line names the console.
class BridgeSim {
public:
    // Starts the simulator with its standard output on a pipe and waits for the line that names
    // the console. A failed spawn, an early exit or a different first line all leave `path` empty,
    // which is what the tests check.
    explicit BridgeSim(std::vector<std::string> arguments) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        arguments.insert(arguments.begin(), simulator);
        std::vector<char*> argv;
        // These pointers reach into the strings of `arguments`, so the vector must not change
        // between here and the spawn. posix_spawn needs the closing null pointer to find the end.
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, simulator, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end. While it stayed open, a simulator that exits without
        // printing would give no end of file, and readLine would wait out the full patience.
        close(out[1]);
        stdout_ = out[0];
        if (spawned != 0) {
            pid_ = -1;
            return;
        }
        std::string pending;
        if (auto line = readLine(stdout_, pending, Clock::now() + patience)) {
            const std::string prefix = "bridge-sim: console at ";
            if (startsWith(*line, prefix)) path = line->substr(prefix.size());
        }
    }

    ~BridgeSim() {
        stop();
        close(stdout_);
    }

    // SIGTERM, then the exit status (-1 when it did not exit normally).
    int stop() {
        // Once the child has been reaped its remembered status is returned, so a test may call
        // this and the destructor may call it again without signalling a process id that is no
        // longer ours.
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

    // Waits for an exit the simulator chose itself; -1 if it is still running at the deadline.
    int waitExit() {
        const auto deadline = Clock::now() + patience;
        while (pid_ > 0 && Clock::now() < deadline) {
            int status = 0;
            // WNOHANG makes waitpid return 0 while the child still runs, so the loop can keep to
            // its deadline, looking again every 10 ms. Clearing `pid_` after the reaping keeps
            // stop() from sending a signal later.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return status_;
            }
            usleep(10000);
        }
        return pid_ > 0 ? -1 : status_;
    }

    std::string path;

private:
    // Positive exactly while there is a child still to be reaped; both stop() and waitExit() rely
    // on that.
    pid_t pid_ = -1;
    int stdout_ = -1;
    int status_ = -1;
};

// The helper's end of the console: the pty slave, raw.
class Console {
public:
    explicit Console(const std::string& path) {
        // O_NOCTTY keeps the pty from becoming the test's controlling terminal. O_NONBLOCK makes
        // an empty read return EAGAIN, which readLine treats as a reason to wait again.
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) return;
        termios settings{};
        tcgetattr(fd_, &settings);
        // Raw mode turns off echo, line editing and newline translation. With echo on, the
        // simulator's output would come back to it as if it were commands.
        cfmakeraw(&settings);
        cfsetspeed(&settings, B115200);
        tcsetattr(fd_, TCSANOW, &settings);
    }
    ~Console() { closeNow(); }

    bool isOpen() const { return fd_ >= 0; }
    void closeNow() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // A short write fails the test, since half a command would be joined to the next one. The
    // assertion returns from this method alone; the calling test goes on unless it checks for
    // failure.
    void send(const std::string& line) {
        const std::string bytes = line + "\n";
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    std::optional<std::string> line(Clock::time_point deadline) { return readLine(fd_, pending_, deadline); }

    // Reads until a line satisfies `match`; every line read goes to `seen` when given.
    std::optional<std::string> waitFor(const std::function<bool(const std::string&)>& match,
                                       std::vector<std::string>* seen = nullptr) {
        // One deadline covers the whole wait, so a steady flow of lines that do not match cannot
        // prolong it. Those lines are used up: a later wait will not see them again.
        const auto deadline = Clock::now() + patience;
        while (auto next = line(deadline)) {
            if (seen) seen->push_back(*next);
            if (match(*next)) return next;
        }
        return std::nullopt;
    }

private:
    int fd_ = -1;
    std::string pending_;
};

// Captures the prefix by value because callers pass temporaries, which are gone by the time the
// matcher runs.
auto startingWith(const std::string& prefix) {
    return [prefix](const std::string& line) { return startsWith(line, prefix); };
}

// Turns the parser's corvane::Error into an empty result, so that tests can treat a malformed
// record as something to count or report. Other exceptions pass through.
std::optional<InputStreamRecord> parsed(const std::string& line) {
    try {
        return InputStreamRecord::parse(line);
    } catch (const corvane::Error&) {
        return std::nullopt;
    }
}

// Checks a stream the way the helper's session does, minus the host clock: token,
// sequence continuity (ready carries the next expected number), bridge time never going
// back, reports passing their device's rules, and every device starting with nothing held.
class StreamJudge {
public:
    explicit StreamJudge(std::uint32_t token) : token_(token) {}

    // Judges one line and updates the expected state; lines that are not input records are
    // ignored. A fatal assertion leaves just this method, so callers look at HasFailure() after
    // each call.
    void take(const std::string& line) {
        SCOPED_TRACE(line);
        if (!startsWith(line, "EVT input")) return;
        const auto record = parsed(line);
        ASSERT_TRUE(record.has_value()) << "does not parse";
        ASSERT_EQ(record->token, token_);
        EXPECT_GE(record->time, lastTime_);
        lastTime_ = record->time;
        const auto host = corvane::platform::uptimeMicroseconds();
        // The cast to signed lets a bridge clock behind the host count as a negative lag: bridge
        // 100 and host 500 give -400, not a huge unsigned number.
        const auto lag = static_cast<std::int64_t>(record->time - host);
        lagLow_ = std::min(lagLow_, lag);
        lagHigh_ = std::max(lagHigh_, lag);
        switch (record->type) {
        case InputStreamRecord::Case::ready:
            if (readies == 0) EXPECT_EQ(record->sequence, 0u) << "a new stream starts at 0";
            else readyGaps.push_back(record->time - lastReadyTime_);
            // A ready record announces the next number without using it up, so `next_` stays as it
            // is here. A correct stream may run ready 0, report 0, report 1, ready 2, report 2.
            EXPECT_EQ(record->sequence, next_);
            lastReadyTime_ = record->time;
            ++readies;
            break;
        case InputStreamRecord::Case::report: {
            EXPECT_GT(readies, 0) << "report before the first ready";
            EXPECT_EQ(record->sequence, next_);
            next_ = record->sequence + 1;
            const auto device = corvane::pointerDeviceFromRaw(record->kind);
            ASSERT_TRUE(device.has_value());
            std::optional<corvane::PointerFrame> frame;
            // The check throws when the bytes break the device's layout, and that is reported as a
            // failure here instead of ending the test with an exception.
            ASSERT_NO_THROW(frame = corvane::PointerFrame::check(*device, record->id, record->bytes.view()));
            if (frame) {
                // A kind not seen before reads as false from the map, so the first report of a
                // stream and the first after a release are held to the same rule.
                if (!active_[record->kind]) {
                    EXPECT_FALSE(frame->held()) << "a gesture must start with nothing held";
                }
                active_[record->kind] = true;
                // Overwritten by each checked report, so when a release arrives it tells what the
                // device's last frame held.
                heldAtEnd_[record->kind] = frame->held();
            }
            ++reports[record->kind];
            break;
        }
        case InputStreamRecord::Case::release:
            EXPECT_EQ(record->sequence, next_);
            next_ = record->sequence + 1;
            EXPECT_FALSE(heldAtEnd_[record->kind]) << "released while something is still held";
            active_[record->kind] = false;
            ++releases[record->kind];
            break;
        case InputStreamRecord::Case::closed: ADD_FAILURE() << "unexpected closed record"; break;
        }
    }

    // How far the bridge clock wandered against the host clock while we watched.
    std::int64_t clockSpread() const { return lagHigh_ - lagLow_; }

    int readies = 0;
    std::vector<std::uint64_t> readyGaps;
    // Keyed by the record's device number, 2 for the trackpad and 3 for the mouse. Reading a
    // number that has not occurred adds it with a count of 0.
    std::map<int, int> reports;
    std::map<int, int> releases;

private:
    std::uint32_t token_;
    std::uint32_t next_ = 0;
    std::uint64_t lastTime_ = 0;
    std::uint64_t lastReadyTime_ = 0;
    std::int64_t lagLow_ = INT64_MAX;
    std::int64_t lagHigh_ = INT64_MIN;
    std::map<int, bool> active_;
    std::map<int, bool> heldAtEnd_;
};

// Writes `text` to a file of this test process in the test's temporary directory; returns its path.
std::string writeFile(const std::string& name, const std::string& text) {
    // The process id keeps test processes that run side by side from overwriting each other's
    // files. The caller removes the file.
    const std::string path = testing::TempDir() + "bridge_sim_" + std::to_string(getpid()) + "_" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a simulator is started on it.
    std::ofstream(path) << text;
    return path;
}

// Each test runs its own simulator and holds its console, as the helper would.
class BridgeSimTest : public testing::Test {
protected:
    // Its assertions end this method and not the test, so tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE; going on would use an empty `console`.
    void start(std::vector<std::string> arguments) {
        sim.emplace(std::move(arguments));
        ASSERT_FALSE(sim->path.empty());
        reopen();
    }
    void reopen() {
        console.reset();
        console.emplace(sim->path);
        ASSERT_TRUE(console->isOpen());
    }

    // Declared before `console`, and members are destroyed in reverse order, so the console is
    // closed before the simulator is stopped.
    std::optional<BridgeSim> sim;
    std::optional<Console> console;
};

// Waits for the ready record that opens `token`'s stream, then judges the stream until it has
// carried `reports` trackpad reports.
void followStream(Console& console, std::uint32_t token, int reports, StreamJudge& judge) {
    // Skips what is still in the pipe from an earlier token. The blank after the token matters:
    // without it a search for 4 would also accept 42.
    auto ready = console.waitFor(startingWith("EVT input.ready 1 " + std::to_string(token) + " "));
    ASSERT_TRUE(ready.has_value());
    judge.take(*ready);
    while (judge.reports[2] < reports) {
        auto line = console.line(Clock::now() + patience);
        ASSERT_TRUE(line.has_value());
        judge.take(*line);  // a record of another token fails here
        ASSERT_FALSE(testing::Test::HasFailure());
    }
}

TEST_F(BridgeSimTest, AnswersStatusWithCombinedCapabilityAndLinkedDevices) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    console->send("s");
    std::vector<std::string> seen;
    auto capability = console->waitFor(startingWith("EVT capabilities "), &seen);
    ASSERT_TRUE(capability.has_value());
    EXPECT_TRUE(hasField(*capability, "combined=1"));
    auto linked = [&](const std::string& device) {
        return console->waitFor([&](const std::string& line) {
            return startsWith(line, "EVT link ") && hasField(line, "device=" + device) && hasField(line, "connected=1");
        }, &seen);
    };
    // Waiting uses up lines, so this pair of checks also expects the trackpad's link line before
    // the mouse's, unless the mouse's is repeated.
    EXPECT_TRUE(linked("trackpad").has_value());
    EXPECT_TRUE(linked("mouse").has_value());
    EXPECT_EQ(sim->stop(), 0);
}

TEST_F(BridgeSimTest, StreamsCheckedReportsWithContinuousSequence) {
    ASSERT_NO_FATAL_FAILURE(start({"--gesture", "finger", "--gesture", "mouse", "--duration", "0.1"}));
    console->send("s");
    console->send("input on 42");
    StreamJudge judge(42);
    // Repeat the request as the helper does; it must not restart the stream.
    auto nextRequest = Clock::now() + 250ms;
    const auto deadline = Clock::now() + patience;
    // The mouse gesture is the second one asked for, so its release marks the end of both. The
    // trackpad must have been released exactly once by then, which would not hold if a repeated
    // request restarted the gestures.
    while (judge.releases[3] == 0 && !testing::Test::HasFailure()) {
        auto line = console->line(deadline);
        ASSERT_TRUE(line.has_value()) << "no mouse release within the deadline";
        judge.take(*line);
        if (Clock::now() >= nextRequest) {
            console->send("input on 42");
            nextRequest = Clock::now() + 250ms;
        }
    }
    EXPECT_GT(judge.reports[2], 5);
    EXPECT_GT(judge.reports[3], 5);
    EXPECT_EQ(judge.releases[2], 1);
    // Three ready records give at least two gaps, so the loop below has something to check.
    ASSERT_GE(judge.readies, 3);
    // Ready records come about every 100 ms of bridge time: microseconds, not another unit.
    for (auto gap : judge.readyGaps) {
        EXPECT_GE(gap, 50000u);
        EXPECT_LE(gap, 750000u);
    }
    // Bridge time is the host clock plus a fixed offset.
    EXPECT_LT(judge.clockSpread(), 2000000);
    EXPECT_EQ(sim->stop(), 0);
}

TEST_F(BridgeSimTest, InputOffStopsTheStreamAndANewTokenStartsAtZero) {
    ASSERT_NO_FATAL_FAILURE(start({"--gesture", "finger"}));
    console->send("input on 42");
    // Makes sure the first stream is really running, so that the next request replaces a live
    // stream.
    ASSERT_TRUE(console->waitFor(startingWith("EVT input 1 42 ")).has_value());

    // A new token replaces the old one at once: the next record for it is ready at 0.
    console->send("input on 43");
    StreamJudge judge(43);
    followStream(*console, 43, 3, judge);
    ASSERT_FALSE(HasFailure());

    console->send("input off 43");
    console->send("s");  // answered after the off has been handled
    // Reading up to this answer also discards the records sent before the off took effect;
    // whatever follows counts against the quiet period.
    ASSERT_TRUE(console->waitFor(startingWith("EVT capabilities ")).has_value());
    // Several ready periods of quiet.
    const auto quiet = Clock::now() + 400ms;
    while (auto line = console->line(quiet)) EXPECT_FALSE(startsWith(*line, "EVT input")) << *line;
    EXPECT_EQ(sim->stop(), 0);
}

TEST_F(BridgeSimTest, CarriesOnAfterTheConsoleIsClosedAndReopened) {
    ASSERT_NO_FATAL_FAILURE(start({"--gesture", "finger"}));
    console->send("input on 5");
    ASSERT_TRUE(console->waitFor(startingWith("EVT input 1 5 ")).has_value());
    console.reset();
    usleep(100000);  // lets the simulator see the hang-up; the test holds either way
    // The new Console starts with an empty buffer, so half a line left from before the hang-up
    // cannot be joined to fresh output.
    ASSERT_NO_FATAL_FAILURE(reopen());
    console->send("s");
    auto capability = console->waitFor(startingWith("EVT capabilities "));
    ASSERT_TRUE(capability.has_value());
    EXPECT_TRUE(hasField(*capability, "combined=1"));
    console->send("input on 6");
    StreamJudge judge(6);
    followStream(*console, 6, 3, judge);  // a record for token 5 fails here
    EXPECT_EQ(sim->stop(), 0);
}

// Each answer is sent after its question has been read, so the dialogue is tested step by step.
// The second pairing is cancelled at its first prompt, which must still produce a closing event
// that names the device.
TEST_F(BridgeSimTest, PairingDialogueRunsToItsEnd) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    console->send("pair mouse");
    ASSERT_TRUE(console->waitFor(startingWith("EVT pair.started device=mouse")).has_value());
    auto prompt = console->waitFor(startingWith("EVT pair.prompt "));
    ASSERT_TRUE(prompt.has_value());
    EXPECT_NE(prompt->find("1-8"), std::string::npos);
    console->send("2");
    auto confirm = console->waitFor(startingWith("EVT pair.confirm "));
    ASSERT_TRUE(confirm.has_value());
    EXPECT_NE(confirm->find("y/n"), std::string::npos);
    console->send("y");
    auto closed = console->waitFor(startingWith("EVT pair.closed "));
    ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(hasField(*closed, "device=mouse"));
    EXPECT_TRUE(hasField(*closed, "result=paired"));

    console->send("pair keyboard");
    ASSERT_TRUE(console->waitFor(startingWith("EVT pair.prompt ")).has_value());
    console->send("cancel keyboard");
    closed = console->waitFor(startingWith("EVT pair.closed "));
    ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(hasField(*closed, "device=keyboard"));
    EXPECT_TRUE(hasField(*closed, "result=cancelled"));
}

TEST_F(BridgeSimTest, ReplaysATraceAsRecorded) {
    // Mixes the notations a trace may use: a device by name or number, an identifier in hex or
    // decimal (0x31 is 49), and comments on their own line or after the data. The first three
    // lines must all come out as kind 2 with identifier 0x31.
    const std::string trace = writeFile("trace.txt", "# a tap\n"
                                                     "0 trackpad 0x31 000000\n"
                                                     "8000 2 49 000100204ec05d3028204011\n"
                                                     "8000 2 49 000200204ec05d0000000031   # lifted\n"
                                                     "4000 2 release\n");
    ASSERT_NO_FATAL_FAILURE(start({"--trace", trace}));
    console->send("input on 9");
    std::vector<InputStreamRecord> records;
    while (records.size() < 4) {
        auto line = console->line(Clock::now() + patience);
        ASSERT_TRUE(line.has_value());
        auto record = parsed(*line);
        ASSERT_TRUE(record.has_value()) << *line;
        // Ready records are interleaved with the trace and are left out, so that the index matches
        // the trace's line order.
        if (record->type != InputStreamRecord::Case::ready) records.push_back(*record);
    }
    const std::vector<std::uint8_t> payloads[] = {
        {0x00, 0x00, 0x00},
        {0x00, 0x01, 0x00, 0x20, 0x4e, 0xc0, 0x5d, 0x30, 0x28, 0x20, 0x40, 0x11},
        {0x00, 0x02, 0x00, 0x20, 0x4e, 0xc0, 0x5d, 0x00, 0x00, 0x00, 0x00, 0x31},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(records[i].type, InputStreamRecord::Case::report);
        EXPECT_EQ(records[i].kind, 2);
        EXPECT_EQ(records[i].id, 0x31);
        const auto bytes = records[i].bytes.view();
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), payloads[i]);
    }
    EXPECT_EQ(records[3].type, InputStreamRecord::Case::release);
    EXPECT_EQ(records[3].kind, 2);
    std::remove(trace.c_str());
}

// Once a replay has sent its last line the simulator is an idle bridge: the stream the helper
// has goes on under its token with ready records that carry on the replay's sequence and
// bridge clock, and no report.
TEST_F(BridgeSimTest, AfterAReplayTheStreamGoesOnWithReadyRecordsOnly) {
    // The recorded bridge clock keeps step with the line times: from 400 to 20000 is 19600, and
    // 7000000 becomes 7019600. The recording uses token 5 while the test asks for 9, so the judge
    // also proves that the replay answers under the token requested.
    const std::string recording = writeFile("replay.rec", "# corvane console recording 1\n"
                                                          "0 @ open /dev/pts/9\n"
                                                          "100 > s\n"
                                                          "200 < EVT capabilities combined=1 version=2.1 devices=trackpad,mouse,keyboard\n"
                                                          "300 > input on 5\n"
                                                          "400 < EVT input.ready 1 5 7000000 0\n"
                                                          "20000 < EVT input 1 5 0 7019600 2 49 000000\n"
                                                          "40000 < EVT input.release 1 5 1 7039600 2\n"
                                                          "50000 > input off 5\n"
                                                          "50100 @ close\n");
    ASSERT_NO_FATAL_FAILURE(start({"--replay", recording}));
    console->send("s");
    ASSERT_TRUE(console->waitFor(startingWith("EVT capabilities ")).has_value());
    console->send("input on 9");
    StreamJudge judge(9);  // token, sequence and a clock that never goes back
    // The recording holds a single ready record, so waiting for four reaches past its end. The
    // counts of one report and one release below then show that nothing was played twice.
    while (judge.readies < 4) {
        auto line = console->line(Clock::now() + patience);
        ASSERT_TRUE(line.has_value()) << "ready records seen: " << judge.readies;
        judge.take(*line);
        ASSERT_FALSE(testing::Test::HasFailure());
    }
    EXPECT_EQ(judge.reports[2], 1);
    EXPECT_EQ(judge.releases[2], 1);
    // The bridge clock kept the replay's pace against the host's: no jump at the hand-over.
    EXPECT_LT(judge.clockSpread(), 50000);
    std::remove(recording.c_str());
}

TEST_F(BridgeSimTest, RefusesABrokenTraceBeforeOpeningAConsole) {
    // The first line is valid and the second names a device the trace does not accept, so the
    // refusal must come from reading on before the console is opened.
    const std::string trace = writeFile("broken_trace.txt", "0 trackpad 0x31 000000\n"
                                                            "8000 keyboard 49 000000\n");
    // start() cannot be used here because it insists on a console path, and this test expects
    // none.
    sim.emplace(std::vector<std::string>{"--trace", trace});
    EXPECT_TRUE(sim->path.empty());
    EXPECT_EQ(sim->waitExit(), 2);
    std::remove(trace.c_str());
}

TEST_F(BridgeSimTest, SingleDeviceFaultLeavesOutCombinedInput) {
    ASSERT_NO_FATAL_FAILURE(start({"--fault", "single-device"}));
    console->send("s");
    auto capability = console->waitFor(startingWith("EVT capabilities "));
    ASSERT_TRUE(capability.has_value());
    EXPECT_FALSE(hasField(*capability, "combined=1"));
}

TEST_F(BridgeSimTest, InjectsMalformedOverlongAndSequenceGapFaults) {
    ASSERT_NO_FATAL_FAILURE(start({"--gesture", "finger", "--fault", "malformed:0.2", "--fault", "overlong:0.2",
                                   "--fault", "sequence-gap:0.3"}));
    console->send("input on 77");
    bool malformed = false, overlong = false, gap = false;
    std::optional<std::uint32_t> next;
    const auto deadline = Clock::now() + patience;
    while (!(malformed && overlong && gap)) {
        auto line = console->line(deadline);
        ASSERT_TRUE(line.has_value()) << "malformed " << malformed << " overlong " << overlong << " gap " << gap;
        // Measured before the prefix is looked at, so an overlong line counts whatever it starts
        // with. The length excludes the line ending.
        if (line->size() > 511) overlong = true;
        if (!startsWith(*line, "EVT input")) continue;
        auto record = parsed(*line);
        if (!record) {
            malformed = true;
            continue;
        }
        if (record->type == InputStreamRecord::Case::ready) {
            // After report 7 the next number is 8; a ready record that says 10 shows a gap. Taking
            // over its number afterwards lets the comparison go on from there. Lines that do not
            // parse leave `next` alone.
            if (next && record->sequence != *next) gap = true;
            next = record->sequence;
        } else {
            if (next && record->sequence != *next) gap = true;
            next = record->sequence + 1;
        }
    }
}

// The fault is a well-formed record whose trackpad report breaks its layout: two 9-byte
// contacts after the 3-byte header, both with identifier 6 in the low nibble of byte 8.
TEST_F(BridgeSimTest, InvalidReportFaultRepeatsAContactIdentifier) {
    ASSERT_NO_FATAL_FAILURE(start({"--gesture", "finger", "--fault", "invalid-report:0.2"}));
    console->send("input on 78");
    const auto deadline = Clock::now() + patience;
    for (;;) {
        auto line = console->line(deadline);
        ASSERT_TRUE(line.has_value()) << "no report with two contacts within the deadline";
        if (!startsWith(*line, "EVT input 1 78 ")) continue;
        auto record = parsed(*line);
        ASSERT_TRUE(record.has_value()) << *line;
        // Two contacts make 3 + 2 * 9 = 21 bytes; reports of other sizes are skipped until the
        // fault appears.
        if (record->type != InputStreamRecord::Case::report || record->bytes.size != 21) continue;
        const auto bytes = record->bytes.view();
        EXPECT_EQ(record->kind, 2);
        EXPECT_EQ(record->id, 0x31);
        EXPECT_EQ(bytes[3 + 8] & 0x0f, 6) << *line;
        // The second contact starts at 3 + 9 = 12, so its byte 8 is byte 20, the last of the
        // report.
        EXPECT_EQ(bytes[12 + 8] & 0x0f, 6) << *line;
        break;
    }
    EXPECT_EQ(sim->stop(), 0);
}

TEST_F(BridgeSimTest, HangupFaultClosesTheConsoleAndExits) {
    ASSERT_NO_FATAL_FAILURE(start({"--fault", "hangup:0.1"}));
    console->send("input on 3");
    ASSERT_TRUE(console->waitFor(startingWith("EVT input.ready 1 3 ")).has_value());
    EXPECT_EQ(sim->waitExit(), 0);
}

// A stand-in for the virtual driver's socket: the test reads each request and answers it.
class FakeIOKitSocket {
public:
    FakeIOKitSocket() {
        path = testing::TempDir() + "bridge_sim_iokit_" + std::to_string(getpid()) + ".sock";
        // bind fails when the path already exists, so a socket file left by an earlier process
        // with the same id has to go first.
        unlink(path.c_str());
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 4);
    }
    ~FakeIOKitSocket() {
        if (client_ >= 0) close(client_);
        close(listener_);
        unlink(path.c_str());
    }

    // The next request, on the open connection or a new one.
    std::optional<std::string> request() {
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            if (client_ < 0) {
                pollfd entry{listener_, POLLIN, 0};
                // Waits in steps of 100 ms so that the outer loop can check its deadline when
                // nobody connects.
                if (poll(&entry, 1, 100) <= 0) continue;
                client_ = accept(listener_, nullptr, nullptr);
                pending_.clear();
            }
            // The connection is kept after a request, since answer() writes to it. If it ends or
            // fails, it is closed and the next one is accepted, with the buffer cleared.
            if (auto line = readLine(client_, pending_, deadline)) return line;
            close(client_);
            client_ = -1;
        }
        return std::nullopt;
    }

    void answer(const std::string& line) {
        const std::string bytes = line + "\n";
        ASSERT_EQ(write(client_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    std::string path;

private:
    int listener_ = -1;
    int client_ = -1;
    std::string pending_;
};

TEST(BridgeSim, PublishesTheConsoleAndWithdrawsItOnExit) {
    // Created before the fork, so the socket is already listening when the simulator tries to
    // connect.
    FakeIOKitSocket iokit;
    // The simulator prints its console first and then publishes, so serve it before reading.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(simulator, simulator, "--publish-socket", iokit.path.c_str(), "--exit-after", "0.5",
              static_cast<char*>(nullptr));
        // Reached when execl fails. _exit skips the exit handlers and buffered output copied from
        // the test process, and 127 makes the status check at the end fail.
        _exit(127);
    }
    auto add = iokit.request();
    ASSERT_TRUE(add.has_value());
    EXPECT_NE(add->find(R"("op":"sim.addSerial")"), std::string::npos) << *add;
    EXPECT_NE(add->find(R"("path":"/dev/)"), std::string::npos) << *add;
    EXPECT_NE(add->find(R"("vendor":1452)"), std::string::npos) << *add;
    EXPECT_NE(add->find(R"("product":801)"), std::string::npos) << *add;
    iokit.answer(R"({"result":0,"id":77})");
    auto remove = iokit.request();
    ASSERT_TRUE(remove.has_value());
    // The whole text is compared, so the simulator must withdraw exactly the id it was given in
    // the answer, 77.
    EXPECT_EQ(*remove, R"({"op":"sim.removeSerial","id":77})");
    iokit.answer(R"({"result":0})");
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
