// The file of a trace or a recording: which files it takes, how it keeps within its limit, and
// what a reader that pauses or a device that takes nothing costs.
#include "CorvaneInputCLI/output/OutputFile.h"
#include "CorvaneInputCLI/output/LoopOutputs.h"
#include "CorvaneInputCLI/process/RuntimeError.h"
#include "support/CapturedOutput.h"
#include "support/TemporaryDirectory.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace corvane;
using corvane::testing::CapturedOutput;
using corvane::testing::TemporaryDirectory;
using namespace std::chrono_literals;

namespace {

const OutputFile::Naming traceNaming{"trace", "--trace-limit"};
constexpr uid_t nobody = 65534;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The error text of opening `path`, empty when it opened.
std::string refusal(const std::string& path) {
    try {
        OutputFile file(path, traceNaming, 0, nullptr);
        return "";
    } catch (const RuntimeError& error) {
        return error.what();
    }
}

TEST(OutputFile, IsCreatedForItsOwnerOnly) {
    TemporaryDirectory dir("corvane-output");
    const std::string path = dir.path() + "/new.trace";
    const mode_t mask = umask(0);
    { OutputFile file(path, traceNaming, 0, nullptr); }
    umask(mask);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// As root, "another user" is nobody: a file of theirs, and their link in a sticky shared
// directory that points at a file of ours. Neither is written; ours, and links elsewhere, are.
TEST(OutputFile, RefusesAnotherUsersFileAndTheirLinkInASharedDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "Making another user's file needs root.";
    TemporaryDirectory dir("corvane-output");
    const std::string theirs = dir.path() + "/theirs", mine = dir.path() + "/mine", shared = dir.path() + "/shared";
    std::ofstream(theirs) << "their text\n";
    std::ofstream(mine) << "my text\n";
    ASSERT_EQ(chown(theirs.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(symlink(mine.c_str(), (shared + "/planted").c_str()), 0);
    ASSERT_EQ(lchown((shared + "/planted").c_str(), nobody, nobody), 0);
    ASSERT_EQ(symlink(mine.c_str(), (shared + "/own").c_str()), 0);
    ASSERT_EQ(symlink(mine.c_str(), (dir.path() + "/their-link").c_str()), 0);
    ASSERT_EQ(lchown((dir.path() + "/their-link").c_str(), nobody, nobody), 0);

    EXPECT_EQ(refusal(theirs), "Cannot write the trace " + theirs + ": it belongs to another user");
    EXPECT_EQ(readAll(theirs), "their text\n");
    EXPECT_EQ(refusal(shared + "/planted"),
              "Cannot write the trace " + shared + "/planted: it is a link another user made in a shared directory");
    EXPECT_EQ(readAll(mine), "my text\n");
    // A link of our own in the shared directory, and any link in a directory that is not shared.
    EXPECT_EQ(refusal(shared + "/own"), "");
    EXPECT_EQ(refusal(dir.path() + "/their-link"), "");
    EXPECT_EQ(refusal(mine), "");
    EXPECT_EQ(readAll(mine), "");
}

TEST(OutputFile, AFifoWithoutAReaderIsAnErrorAtOnce) {
    TemporaryDirectory dir("corvane-output");
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(refusal(fifo), "Cannot write the trace " + fifo + ": no process is reading it");
}

// The lines the "fell behind" messages in `said` count, added up; none when `said` holds
// anything else.
std::optional<std::uint64_t> toldDropped(const std::string& said, const std::string& path) {
    const std::string head = "CorvaneInput: The trace " + path + " fell behind; ";
    std::uint64_t total = 0;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(head) || !(line.ends_with(" lines dropped.") || line.ends_with(" line dropped.")))
            return std::nullopt;
        total += std::stoull(line.substr(head.size()));
    }
    return total;
}

extern "C" void writeWaited(int) {
    const char message[] = "A write waited for the paused reader.\n";
    (void)!::write(STDERR_FILENO, message, sizeof message - 1);
    std::_Exit(1);
}

// A reader that pauses: writes never wait for it, only whole lines reach it, and what did not
// fit is told, as many lines as were dropped.
TEST(OutputFile, AReaderThatPausesCostsWholeLinesAndIsToldOnce) {
    TemporaryDirectory dir("corvane-output");
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string line = std::string(99, 'x') + "\n";
    constexpr int written = 30001;
    std::string received;
    std::string said;
    {
        CapturedOutput output;
        {
            OutputFile file(fifo, traceNaming, 0, nullptr);
            // Far more than the pipe and the backlog hold. A write that waited for the reader
            // would never return: the watchdog says so instead of the test's time-out.
            std::signal(SIGALRM, writeWaited);
            alarm(60);
            for (int i = 0; i + 1 < written; ++i) EXPECT_TRUE(file.write(line));
            alarm(0);
            std::signal(SIGALRM, SIG_DFL);
            EXPECT_LT(file.size(), (written - 1) * line.size()) << "nothing was dropped";

            // The reader is back; the test is the loop that flushes.
            char buffer[65536];
            auto readUntil = [&](std::uint64_t size) {
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (received.size() < size && std::chrono::steady_clock::now() < deadline) {
                    loopOutputs::flush();
                    pollfd entry{reader, POLLIN, 0};
                    (void)poll(&entry, 1, 100);
                    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
                        received.append(buffer, static_cast<std::size_t>(n));
                }
            };
            readUntil(file.size());
            EXPECT_TRUE(file.write(line));
            readUntil(file.size());
            EXPECT_EQ(received.size(), file.size());
        }
        said = output.err();
    }
    close(reader);
    // Only whole lines arrived.
    EXPECT_EQ(received.size() % line.size(), 0u);
    EXPECT_EQ(received.find_first_not_of("x\n"), std::string::npos);
    const std::uint64_t arrived = received.size() / line.size();
    EXPECT_EQ(toldDropped(said, fifo), std::optional<std::uint64_t>(written - arrived)) << said;
}

// A device that takes nothing stops the trace with one message; the caller goes on.
TEST(OutputFile, AFileThatCannotBeWrittenStopsWithOneMessage) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    CapturedOutput output;
    {
        OutputFile file("/dev/full", traceNaming, 0, nullptr);
        for (int i = 0; i < 50 && file.writing(); ++i) {
            (void)file.write("a line\n");
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(file.writing());
        EXPECT_FALSE(file.write("another\n"));
    }
    EXPECT_EQ(output.err(), "CorvaneInput: Cannot write the trace /dev/full: No space left on device; trace stopped.\n");
}

TEST(OutputFile, KeepsWithinItsLimitToTheByteNoteIncluded) {
    TemporaryDirectory dir("corvane-output");
    const std::string path = dir.path() + "/limited";
    CapturedOutput output;
    {
        OutputFile file(path, traceNaming, 1000, [] { return std::string("-- stopped here --\n"); });
        for (int i = 0; i < 100; ++i) (void)file.write("a line of about thirty bytes.\n");
    }
    const std::string text = readAll(path);
    EXPECT_LE(text.size(), 1000u);
    EXPECT_GT(text.size(), 1000u - 30 - 19);
    EXPECT_TRUE(text.ends_with("bytes.\n-- stopped here --\n")) << text;
    EXPECT_EQ(output.err(),
              "CorvaneInput: The trace " + path + " reached its limit of 1000 bytes and stopped; --trace-limit sets another.\n");
}

} // namespace
