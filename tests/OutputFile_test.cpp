// The file of a trace or a recording: which files it takes, how it keeps within its limit, and
// what a reader that pauses or a device that takes nothing costs.
#include "CorvaneInputCLI/output/OutputFile.h"
#include "CorvaneInputCLI/process/Process.h"
#include "support/CapturedOutput.h"
#include "support/TemporaryDirectory.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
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

// A reader that pauses: writes never wait, lines that do not fit are dropped whole, and once
// the reader is back one line says how many.
TEST(OutputFile, AReaderThatPausesCostsWholeLinesAndIsToldOnce) {
    TemporaryDirectory dir("corvane-output");
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    CapturedOutput output;
    {
        OutputFile file(fifo, traceNaming, 0, nullptr);
        const std::string line = std::string(99, 'x') + "\n";
        // Far more than the pipe and the queue hold; none of it may wait for the reader.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 30000; ++i) EXPECT_TRUE(file.write(line));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        EXPECT_EQ(output.err(), "");

        std::string received;
        char buffer[65536];
        auto readSome = [&] {
            for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
        };
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (received.size() < file.size() && std::chrono::steady_clock::now() < deadline) {
            readSome();
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(received.size(), file.size());
        EXPECT_LT(received.size(), 30000u * 100);
        // Only whole lines arrived.
        EXPECT_EQ(received.size() % 100, 0u);
        EXPECT_EQ(received.find_first_not_of("x\n"), std::string::npos);

        EXPECT_TRUE(file.write(line));
        const std::string said = "CorvaneInput: The trace " + fifo + " fell behind; " +
                                 std::to_string(30000 - received.size() / 100) + " lines dropped.\n";
        EXPECT_EQ(output.err(), said);
    }
    close(reader);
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
