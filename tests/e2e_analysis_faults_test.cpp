// `CorvaneInput --analyze` fed in ways a file is not: a pipe, a FIFO, an endless device, and a
// trace whose reader pauses.
#include "support/BridgeSimulator.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/SourceTree.h"
#include "support/TemporaryDirectory.h"
#include "support/TemporaryStateDirectory.h"
#include "support/VirtualDriver.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using corvane::testing::ChildProcess;
using corvane::testing::helperProgram;
using corvane::testing::TemporaryDirectory;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path& recordings = corvane::testing::shippedRecordings;

std::string fileText(const std::filesystem::path& path) { return corvane::testing::readText(path.string()); }

std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

struct Analysis {
    ChildProcess::ExitStatus status;
    std::vector<std::string> out, err;
};

Analysis finished(ChildProcess& child, std::chrono::milliseconds timeout = 30s) {
    auto status = child.waitForExit(timeout);
    return {status, child.lines(ChildProcess::Stream::out), child.lines(ChildProcess::Stream::err)};
}

Analysis analyze(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"--analyze"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    ChildProcess child(helperProgram, all);
    return finished(child);
}

// `copies` runs of the stall recording one after another, each on later times: a trace of
// well over a megabyte.
std::string longRecording(int copies) {
    std::istringstream source(fileText(recordings / "stalls.rec"));
    std::vector<std::string> header, body;
    std::uint64_t last = 0;
    for (std::string line; std::getline(source, line);) {
        if (line.starts_with("#")) {
            header.push_back(line);
            continue;
        }
        body.push_back(line);
        last = std::max<std::uint64_t>(last, std::stoull(line.substr(0, line.find(' '))));
    }
    std::string text;
    for (const auto& line : header) text += line + "\n";
    for (int copy = 0; copy < copies; ++copy) {
        const std::uint64_t offset = static_cast<std::uint64_t>(copy) * (last + 1'000'000);
        for (const auto& line : body) {
            const auto space = line.find(' ');
            text += std::to_string(std::stoull(line.substr(0, space)) + offset) + line.substr(space) + "\n";
        }
    }
    return text;
}

// Everything readable from `fd` until its writers are gone.
std::string readToEnd(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 10000) <= 0) break;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return text;
}

TEST(AnalysisOfAPipe, GivesWhatTheFileGives) {
    const auto path = recordings / "stalls.rec";
    const Analysis fromFile = analyze({path.string()});
    ASSERT_EQ(fromFile.status.code, 0);

    ChildProcess child(helperProgram, {"--analyze", "/dev/stdin"});
    ASSERT_TRUE(child.writeStdin(fileText(path)));
    child.closeStdin();
    const Analysis fromPipe = finished(child);
    EXPECT_EQ(fromPipe.status.code, 0);
    EXPECT_EQ(fromPipe.out, fromFile.out) << ::testing::PrintToString(fromPipe.err);
}

TEST(AnalysisOfAFifo, ReadsItOnceAndEndsWhenItsWriterHasFinished) {
    TemporaryDirectory dir("corvane-analysis-fifo");
    const std::string fifo = dir.path() + "/stalls.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto path = recordings / "stalls.rec";
    const Analysis fromFile = analyze({path.string()});

    ChildProcess child(helperProgram, {"--analyze", fifo});
    // Opens once the helper opens its end; the whole recording, then the writer is gone.
    const int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    const std::string text = fileText(path);
    ASSERT_EQ(write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(writer);

    const Analysis fromFifo = finished(child, 10s);
    EXPECT_FALSE(fromFifo.status.timedOut) << "the analysis waited for a second writer";
    EXPECT_EQ(fromFifo.status.code, 0);
    EXPECT_EQ(fromFifo.out, fromFile.out) << ::testing::PrintToString(fromFifo.err);
}

TEST(AnalysisOfAnEndlessDevice, IsNoRecording) {
    ChildProcess child(helperProgram, {"--analyze", "/dev/zero"});
    const Analysis analysis = finished(child, 10s);
    EXPECT_FALSE(analysis.status.timedOut) << "it went on reading /dev/zero";
    EXPECT_EQ(analysis.status.code, 1);
    ASSERT_EQ(analysis.err.size(), 1u) << ::testing::PrintToString(analysis.err);
    EXPECT_TRUE(analysis.err[0].starts_with("CorvaneInput: /dev/zero is not a console recording")) << analysis.err[0];
}

class TraceOnAPausedFifo : public ::testing::Test {
protected:
    void SetUp() override {
        corvane::testing::writeText(recording, longRecording(120));
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Opened first, so that the helper finds a reader; read only later.
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0) << std::strerror(errno);
    }
    void TearDown() override {
        if (reader >= 0) close(reader);
    }

    TemporaryDirectory dir{"corvane-analysis-trace"};
    const std::string recording = dir.path() + "/long.rec";
    const std::string fifo = dir.path() + "/trace.fifo";
    int reader = -1;
};

TEST_F(TraceOnAPausedFifo, GetsEveryLineOnceItsReaderReadsAgain) {
    const std::string reference = dir.path() + "/reference.trace";
    ASSERT_EQ(analyze({recording, "--trace", reference}).status.code, 0);
    const std::size_t expected = lineCount(fileText(reference));
    // Far more than the pipe and the backlog hold together.
    ASSERT_GT(fileText(reference).size(), 3u << 20);

    ChildProcess child(helperProgram, {"--analyze", recording, "--trace", fifo});
    // The reader pauses while the analysis could have run to its end many times over.
    const auto pause = std::chrono::steady_clock::now() + 3s;
    while (!child.exited() && std::chrono::steady_clock::now() < pause) std::this_thread::sleep_for(20ms);
    const std::string trace = readToEnd(reader);
    const Analysis analysis = finished(child);
    EXPECT_EQ(analysis.status.code, 0);
    EXPECT_EQ(lineCount(trace), expected) << ::testing::PrintToString(analysis.err);
    for (const auto& line : analysis.err) EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
}

TEST_F(TraceOnAPausedFifo, WaitingForTheReaderStillEndsAtSigterm) {
    ChildProcess child(helperProgram, {"--analyze", recording, "--trace", fifo});
    // The pipe fills: the analysis now waits for the reader.
    const auto full = std::chrono::steady_clock::now() + 10s;
    int queued = 0;
    while (std::chrono::steady_clock::now() < full && (ioctl(reader, FIONREAD, &queued) != 0 || queued < 60000))
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(queued, 60000) << "the trace never filled its pipe";
    ASSERT_FALSE(child.exited()) << "the analysis ended without waiting for its reader";
    child.sendSignal(SIGTERM);
    const auto status = child.waitForExit(3s);
    EXPECT_FALSE(status.timedOut) << "SIGTERM did not end an analysis waiting for its reader";
}

// A recording of the format line and `lines`, each at a later microsecond.
std::string recordingOf(const std::vector<std::string>& lines) {
    std::string text = "# corvane console recording 1\n";
    std::uint64_t time = 0;
    for (const auto& line : lines) text += std::to_string(time++) + " " + line + "\n";
    return text;
}

// Connections to consoles with paths of 65,000 bytes: the page cuts every text it shows and
// says so, and stays small.
TEST(AnalysisPage, StaysSmallWhateverTheTextsOfTheRecording) {
    TemporaryDirectory dir("corvane-analysis-page");
    const std::string recording = dir.path() + "/long-paths.rec";
    {
        // Written in parts, like every large recording here: a helper's peak memory counts what
        // this process held when it forked.
        std::ofstream out(recording, std::ios::binary);
        out << recordingOf({});
        for (int run = 0; run < 300; ++run)
            out << 2 * run + 1 << " @ open /dev/" << std::string(65000, 'p') << "\n" << 2 * run + 2 << " @ close\n";
    }
    const std::string page = dir.path() + "/page.html";
    const Analysis analysis = analyze({recording, "--html", page});
    // Its runs send what the recording does not: status 2, and the page is drawn all the same.
    ASSERT_EQ(analysis.status.code, 2) << ::testing::PrintToString(analysis.err);
    const std::string html = fileText(page);
    // Whole, the paths alone are 39 MB; drawn within bounds, the page is a few hundred kB.
    EXPECT_LT(html.size(), 2u << 20);
    EXPECT_NE(html.find("texts cut to their first"), std::string::npos);
    EXPECT_NE(html.find("connected to /dev/ppp"), std::string::npos);
}

// Commands of 65,000 bytes outside any run, so that the analysis sends nothing to compare them
// with: what it holds while it waits for its own stays small.
TEST(AnalysisMemory, StaysBoundedWhateverTheCommandsRecorded) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow and its quarantine of freed memory are no figure of the helper's.
    GTEST_SKIP() << "memory is measured in a build without AddressSanitizer";
#endif
    TemporaryDirectory dir("corvane-analysis-memory");
    const std::string recording = dir.path() + "/long-commands.rec";
    {
        // Written in parts: the helper's peak memory counts what this process held when it forked.
        std::ofstream out(recording, std::ios::binary);
        out << recordingOf({});
        for (int command = 0; command < 1000; ++command)
            out << command + 1 << " > " << command << std::string(65000, 'c') << "\n";
    }
    const Analysis analysis = analyze({recording});
    ASSERT_EQ(analysis.status.code, 2) << ::testing::PrintToString(analysis.err);
    rusage usage{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    // Holding every command would take 65 MB; the helper itself needs a few.
    EXPECT_LT(usage.ru_maxrss, 40 * 1024) << "kB at most in the analysis";
}

} // namespace

namespace {

// The service, recording: it asks the bridge for the links ("s") as its stream becomes ready,
// and prints none of them. The analysis runs the recording as the service ran it.
TEST(AnalysisOfAServiceRecording, AgreesWithWhatTheServiceSent) {
    corvane::testing::TemporaryStateDirectory state;
    corvane::testing::VirtualDriver driver;
    corvane::testing::BridgeSimulator bridge({"--publish-socket", driver.socket(), "--gesture", "finger"});
    const std::string recording = state.file("service.rec");
    ChildProcess service(helperProgram, {"--service", "--dry-run", "--record", recording});
    ASSERT_TRUE(corvane::testing::waitForStatus(corvane::testing::runningOn(bridge.path()), 15s))
        << corvane::testing::lastStatus() << service.text(ChildProcess::Stream::err);
    // Past the first request, the poll once the stream is ready: the service's own "s".
    auto polls = [&] {
        const std::string text = fileText(recording);
        std::size_t count = 0;
        for (std::size_t at = 0; (at = text.find(" > s\n", at)) != std::string::npos; ++at) ++count;
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (polls() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_GE(polls(), 2u) << fileText(recording);
    service.sendSignal(SIGTERM);
    ASSERT_EQ(service.waitForExit().code, 0);

    const Analysis analysis = analyze({recording});
    EXPECT_EQ(analysis.status.code, 0) << ::testing::PrintToString(analysis.err) << fileText(recording);
    ASSERT_FALSE(analysis.err.empty());
    EXPECT_TRUE(analysis.err.back().starts_with("CorvaneInput: What would be sent agrees with ")) << analysis.err.back();
    for (const auto& line : analysis.out) EXPECT_FALSE(line.starts_with("EVT link")) << "the service never printed " << line;
}

// Commands that really differ give their own exit status.
TEST(AnalysisOfADifferingRecording, ExitsWithItsOwnStatus) {
    TemporaryDirectory dir("corvane-analysis-differs");
    const std::string recording = dir.path() + "/differs.rec";
    corvane::testing::writeText(recording, recordingOf({"@ open /dev/console", "> n", "@ close"}));
    const Analysis analysis = analyze({recording});
    EXPECT_EQ(analysis.status.code, 2) << ::testing::PrintToString(analysis.err);
    ASSERT_FALSE(analysis.err.empty());
    EXPECT_TRUE(analysis.err.back().starts_with("CorvaneInput: What would be sent differs from ")) << analysis.err.back();
}

} // namespace
