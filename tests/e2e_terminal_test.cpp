// The foreground helper and what it runs in: standard input as a background job's terminal
// and as a non-blocking pipe another process reads too, a pause of the helper itself, a stop
// while the console's ownership check hangs, and a stop while the driver and every reader of
// its output are stuck.
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/ProcessWatch.h"
#include "support/PtyBridge.h"
#include "support/ScriptedBridge.h"
#include "support/TemporaryDirectory.h"
#include "support/TemporaryStateDirectory.h"
#include "support/VirtualDriver.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The helper started on descriptors of the test's choosing: its standard input, and one
// descriptor for both output and error. As a background job, it runs in a session of its own
// whose terminal is `terminal`, in a process group of its own that is not the terminal's
// foreground group until `foreground` makes it so (what a shell's "fg" does).
class Launched {
public:
    struct Job {
        std::string terminal;
    };

    Launched(const std::vector<std::string>& arguments, int input, int output, std::optional<Job> job = {}) {
        std::vector<std::string> words{helperProgram};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        int report[2];
        if (pipe(report) != 0) throw std::runtime_error("pipe");
        sigset_t usr1, previous;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, &previous);
        leader_ = fork();
        if (leader_ == 0) {
            close(report[0]);
            const auto run = [&] {
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGTTIN, SIGTTOU}) signal(s, SIG_DFL);
                dup2(input, 0);
                dup2(output, 1);
                dup2(output, 2);
                execv(argv[0], argv.data());
                _exit(127);
            };
            if (!job) {
                const pid_t self = getpid();
                (void)!write(report[1], &self, sizeof self);
                run();
            }
            // The session's leader stands for the shell: it owns the terminal, stays in the
            // foreground, and hands the foreground to the job on SIGUSR1.
            setsid();
            const int terminal = open(job->terminal.c_str(), O_RDWR);
            ioctl(terminal, TIOCSCTTY, 0);
            const pid_t helper = fork();
            if (helper == 0) {
                setpgid(0, 0);
                input = terminal;
                run();
            }
            setpgid(helper, helper);
            (void)!write(report[1], &helper, sizeof helper);
            int received = 0;
            sigwait(&usr1, &received);
            signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(terminal, helper);
            waitpid(helper, nullptr, 0);
            _exit(0);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        close(report[1]);
        if (read(report[0], &helper_, sizeof helper_) != sizeof helper_) helper_ = -1;
        close(report[0]);
    }
    ~Launched() {
        if (leader_ > 0 && !ended_) kill(helper_, SIGKILL);
        if (leader_ > 0) {
            kill(leader_, SIGKILL);
            waitpid(leader_, nullptr, 0);
        }
    }

    pid_t pid() const { return helper_; }
    void foreground() { kill(leader_, SIGUSR1); }

    // Waits up to `timeout` for the helper to end; how it ended, as waitpid tells it.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            // A job's helper is the leader's child: its end shows as the leader's.
            const pid_t reaped = waitpid(leader_, &status, WNOHANG);
            if (reaped == leader_) {
                ended_ = true;
                leader_ = -1;
                return status;
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }

private:
    pid_t leader_ = -1;
    pid_t helper_ = -1;
    bool ended_ = false;
};

std::string readAll(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Fills a pipe or FIFO through `fd` (non-blocking) until it takes nothing more.
void fill(int fd) {
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "x", 1) > 0) {
    }
}

// ---------------------------------------------------------------------------------------------
// Standard input.

// A background job of a terminal does not read it, so typing there does not stop the helper;
// once it is brought to the foreground, what was typed reaches the bridge. The same for the
// service started with "&".
struct BackgroundCase {
    const char* name;
    bool service;
};

class BackgroundJob : public ::testing::TestWithParam<BackgroundCase> {};

TEST_P(BackgroundJob, KeepsRunningAndReadsOnceInTheForeground) {
    TemporaryStateDirectory state;
    VirtualDriver driver;
    TemporaryDirectory directory("corvane-terminal");
    PtyBridge terminal(false);  // a terminal as a shell leaves it: canonical, with echo
    ScriptedBridge bridge;
    std::vector<std::string> arguments{"--dry-run"};
    if (GetParam().service) {
        driver.request(R"({"op":"sim.addSerial","path":")" + bridge.path() + R"(","vendor":1452,"product":801})");
        arguments.push_back("--service");
    } else {
        arguments.insert(arguments.end(), {"--port", bridge.path()});
    }
    const std::string log = directory.path() + "/output";
    const int output = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(output, 0);
    Launched helper(arguments, -1, output, Launched::Job{terminal.path()});
    close(output);
    ASSERT_GT(helper.pid(), 0);
    ASSERT_TRUE(eventually([&] { return contains(readAll(log), "Combined input ready."); }, 10s)) << readAll(log);

    terminal.write("pair mouse\n");
    // The loop goes on: its next summary is printed, and it never stops for the terminal.
    EXPECT_TRUE(eventually(
        [&] {
            EXPECT_NE(processState(helper.pid()), 'T') << "stopped by its terminal\n" << readAll(log);
            return contains(readAll(log), "Reports: ") || processState(helper.pid()) == 'T';
        },
        10s)) << readAll(log);
    const auto sent = bridge.received();
    EXPECT_TRUE(std::find(sent.begin(), sent.end(), "pair mouse") == sent.end()) << "read in the background";

    helper.foreground();
    EXPECT_TRUE(bridge.waitFor("pair mouse", 5s)) << readAll(log);
    kill(helper.pid(), SIGTERM);
    EXPECT_TRUE(helper.waitForExit(5s)) << readAll(log);
}

INSTANTIATE_TEST_SUITE_P(StandardInput, BackgroundJob,
                         ::testing::Values(BackgroundCase{"Foreground", false}, BackgroundCase{"Service", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A non-blocking standard input that another process reads too answers EAGAIN now and then:
// nothing can be read now, and lines typed later still reach the bridge.
TEST(StandardInput, SharedNonBlockingInputStaysOpenThroughEagain) {
    TemporaryDirectory directory("corvane-terminal");
    ScriptedBridge bridge;
    const std::string log = directory.path() + "/output";
    const int output = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(input[0], F_SETFL, O_NONBLOCK), 0);  // the open file, shared with the helper
    Launched helper({"--port", bridge.path(), "--dry-run"}, input[0], output);
    close(output);
    ASSERT_TRUE(eventually([&] { return contains(readAll(log), "Combined input ready."); }, 10s)) << readAll(log);

    // The other reader takes each byte a little later every time: now and then right between
    // the helper's poll, which saw the byte, and its read, which finds nothing left.
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(write(input[1], "\n", 1), 1);
        const auto until = Clock::now() + std::chrono::microseconds(i % 300);
        while (Clock::now() < until) {
        }
        char byte;
        (void)!read(input[0], &byte, 1);
        std::this_thread::sleep_for(500us);
    }

    for (int i = 0; i < 5; ++i) ASSERT_EQ(write(input[1], "pair mouse\n", 11), 11);
    EXPECT_TRUE(eventually(
        [&] {
            const auto sent = bridge.received();
            return std::count(sent.begin(), sent.end(), "pair mouse") == 5;
        },
        5s)) << readAll(log);
    close(input[1]);
    kill(helper.pid(), SIGTERM);
    EXPECT_TRUE(helper.waitForExit(5s)) << readAll(log);
    close(input[0]);
}

// ---------------------------------------------------------------------------------------------
// A pause of the helper itself (SIGSTOP, a debugger) moves the bridge's deadlines on by its
// length: the silence watched before it still counts.

TEST(Pause, SilenceWatchedBeforeAPauseStillCounts) {
    PtyBridge silent;
    ChildProcess helper(helperProgram, {"--port", silent.path(), "--dry-run"});
    ASSERT_TRUE(helper.waitForStdout("Dry run:"));
    const auto start = Clock::now();
    std::this_thread::sleep_until(start + 4s);
    helper.sendSignal(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return processState(helper.pid()) == 'T'; }));
    std::this_thread::sleep_until(start + 5500ms);
    helper.sendSignal(SIGCONT);

    const auto status = helper.waitForExit(15s);
    const auto took = since(start);
    EXPECT_EQ(status.code, 1) << helper.text(ChildProcess::Stream::err);
    EXPECT_TRUE(contains(helper.text(ChildProcess::Stream::err), "No combined-input capability received"))
        << helper.text(ChildProcess::Stream::err);
    // 4 s watched, 1.5 s paused, then the last second of the 5: about 6.5 s. Starting the 5 s
    // over after the pause would take 10.5 s; the bounds leave well over a second either way
    // for a loaded machine.
    EXPECT_GT(took, 5800ms);
    EXPECT_LT(took, 9000ms);
}

// ---------------------------------------------------------------------------------------------
// Stops.

// A stop while the console's ownership check hangs ends the run through its clean-up, which
// takes the console out of exclusive mode: the next helper can open it.
TEST(Stop, DuringAHungOwnershipCheckLeavesTheConsoleFree) {
    PtyBridge bridge;
    std::unique_ptr<ChildProcess> helper;
    std::optional<pid_t> frozen;
    for (int attempt = 0; attempt < 5 && !frozen; ++attempt) {
        helper = std::make_unique<ChildProcess>(helperProgram, std::vector<std::string>{"--port", bridge.path(),
                                                                                         "--dry-run"});
        frozen = freezeOwnershipProbe(helper->pid(), 3s);
        if (!frozen) {
            // The probe finished before it could be caught: start again.
            helper->sendSignal(SIGKILL);
            (void)helper->waitForExit(2s);
        }
    }
    ASSERT_TRUE(frozen) << "no probe could be caught";
    helper->sendSignal(SIGTERM);
    const auto status = helper->waitForExit(5s);
    EXPECT_FALSE(status.signal) << "ended by signal " << status.signal.value_or(0);
    EXPECT_TRUE(contains(helper->text(ChildProcess::Stream::err), "Stopped while checking"))
        << helper->text(ChildProcess::Stream::err);

    const int console = open(bridge.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(console, 0) << std::strerror(errno);
    int exclusive = -1;
    ASSERT_EQ(ioctl(console, TIOCGEXCL, &exclusive), 0) << std::strerror(errno);
    EXPECT_EQ(exclusive, 0) << "the console was left in exclusive mode";
    close(console);
    EXPECT_TRUE(eventually([&] { return gone(*frozen); }, 1s)) << "the stuck lsof was left behind";
    kill(*frozen, SIGKILL);
}

// A stop with the driver frozen and every reader of the helper's output paused: the driver's
// clean-up and the writers' grace share one deadline, and the helper is gone within the second.
TEST(Stop, WithTheDriverFrozenAndTheReadersPausedEndsWithinASecond) {
    TemporaryStateDirectory state;
    TemporaryDirectory directory("corvane-terminal");
    VirtualDriver driver;
    ScriptedBridge::Options options;
    options.reports = {"2 49 000000000000000000000001", "3 18 00000000000000"};
    options.repeatReports = true;
    ScriptedBridge bridge(options);

    // The output, the trace and the recording each go to a pipe that is full, whose reader
    // never reads.
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC | O_NONBLOCK), 0);
    (void)fcntl(output[1], F_SETPIPE_SZ, 4096);
    fill(output[1]);
    std::vector<int> readers;
    std::vector<std::string> arguments{"--port", bridge.path()};
    for (const char* name : {"trace", "recording"}) {
        const std::string fifo = directory.path() + "/" + name;
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        readers.push_back(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        (void)fcntl(writer, F_SETPIPE_SZ, 4096);
        fill(writer);
        close(writer);
        arguments.insert(arguments.end(), {std::string(name) == "trace" ? "--trace" : "--record", fifo});
    }
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Launched helper(arguments, devNull, output[1]);
    close(devNull);
    ASSERT_TRUE(bridge.waitFor([](const std::string& l) { return l.rfind("input on ", 0) == 0; }, 10s));
    ASSERT_TRUE(eventually([&] { return bridge.reportsSent() > 4; }, 5s));

    driver.process().sendSignal(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return processState(driver.process().pid()) == 'T'; }));
    const auto stop = Clock::now();
    kill(helper.pid(), SIGTERM);
    const auto status = helper.waitForExit(5s);
    const auto took = since(stop);
    driver.process().sendSignal(SIGCONT);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    // The second is the property: launchd kills a service that takes longer, and a user's
    // Control-C deserves no less.
    EXPECT_LT(took, 1000ms);
    for (int fd : readers) close(fd);
    close(output[0]);
    close(output[1]);
}

} // namespace
