// OutputBacklog against scripted writes and a real pipe: what it queues, what it refuses, and
// how it writes what it holds.
#include "CorvaneInput/base/OutputBacklog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace corvane {
namespace {

// A descriptor that takes what its script says, one step a write: a byte count taken at most,
// or an errno to fail with. When the script runs out it takes everything.
struct ScriptedWrite {
    struct Step {
        std::size_t takes = 0;
        int error = 0;
    };
    std::deque<Step> script;
    std::string received;
    std::vector<std::size_t> offered;

    ssize_t operator()(const char* bytes, std::size_t size) {
        offered.push_back(size);
        Step step{size, 0};
        if (!script.empty()) {
            step = script.front();
            script.pop_front();
        }
        if (step.error != 0) {
            errno = step.error;
            return -1;
        }
        const std::size_t taken = std::min(step.takes, size);
        received.append(bytes, taken);
        return static_cast<ssize_t>(taken);
    }
};

TEST(OutputBacklog, QueuesBytesWholeOrRefusesThemWhole) {
    struct Case {
        const char* what;
        std::vector<std::string> pushes;
        std::vector<bool> kept;
        std::string queued;
    };
    const Case cases[] = {
        {"fills to the byte", {"abcd", "efghij"}, {true, true}, "abcdefghij"},
        {"one byte over is refused", {"abcd", "efghijk"}, {true, false}, "abcd"},
        {"a refusal leaves room for smaller bytes", {"abcdefgh", "ijk", "ij"}, {true, false, true}, "abcdefghij"},
        {"more than the capacity at once", {"abcdefghijk"}, {false}, ""},
    };
    for (const Case& c : cases) {
        OutputBacklog backlog(10);
        for (std::size_t i = 0; i < c.pushes.size(); ++i) EXPECT_EQ(backlog.push(c.pushes[i]), c.kept[i]) << c.what << " #" << i;
        ScriptedWrite sink;
        EXPECT_EQ(backlog.flush(sink), 0) << c.what;
        EXPECT_EQ(sink.received, c.queued) << c.what;
        EXPECT_TRUE(backlog.empty()) << c.what;
    }
}

TEST(OutputBacklog, ALineAndItsLineFeedFitTogetherOrNotAtAll) {
    OutputBacklog backlog(10);
    EXPECT_TRUE(backlog.pushLine("abcd"));
    EXPECT_FALSE(backlog.pushLine("efghi"));
    EXPECT_EQ(backlog.size(), 5u);
    EXPECT_TRUE(backlog.pushLine("efgh"));
    EXPECT_FALSE(backlog.pushLine(""));
    ScriptedWrite sink;
    EXPECT_EQ(backlog.flush(sink), 0);
    EXPECT_EQ(sink.received, "abcd\nefgh\n");
}

// Room made by a write is room for the next bytes, however the writes split what was queued.
TEST(OutputBacklog, PartWritesGoOnWhereTheyStoppedAndFreeTheirRoom) {
    OutputBacklog backlog(8);
    ASSERT_TRUE(backlog.push("12345678"));
    ScriptedWrite sink;
    sink.script = {{3}, {0, EAGAIN}};
    EXPECT_EQ(backlog.flush(sink), 0);
    EXPECT_EQ(sink.received, "123");
    EXPECT_EQ(backlog.size(), 5u);
    EXPECT_TRUE(backlog.push("abc"));
    EXPECT_FALSE(backlog.push("d"));
    sink.script = {{2}, {4}, {0, EINTR}};
    EXPECT_EQ(backlog.flush(sink), 0);
    EXPECT_EQ(sink.received, "12345678a");
    EXPECT_EQ(backlog.flush(sink), 0);
    EXPECT_EQ(sink.received, "12345678abc");
    EXPECT_TRUE(backlog.empty());
}

// A write that would block, or takes nothing, ends the flush for now; any other error is
// reported. Either way nothing is lost that the owner did not give up: it is still queued.
TEST(OutputBacklog, WouldBlockMeansLaterAndAnyOtherErrorIsReported) {
    struct Case {
        ScriptedWrite::Step step;
        int reported;
    };
    const Case table[] = {{{0, EAGAIN}, 0}, {{0, EWOULDBLOCK}, 0}, {{0, EINTR}, 0}, {{0, 0}, 0},
                          {{0, EPIPE}, EPIPE}, {{0, ENOSPC}, ENOSPC}, {{0, EIO}, EIO}};
    for (const auto& [step, reported] : table) {
        const std::string what = step.error ? std::strerror(step.error) : "nothing taken";
        OutputBacklog backlog(16);
        ASSERT_TRUE(backlog.push("line\n"));
        ScriptedWrite sink;
        sink.script = {step};
        EXPECT_EQ(backlog.flush(sink), reported) << what;
        EXPECT_EQ(backlog.size(), 5u) << what;
        EXPECT_EQ(sink.offered.size(), 1u) << "writes after " << what;
        EXPECT_EQ(backlog.flush(sink), 0) << what;
        EXPECT_EQ(sink.received, "line\n") << what;
    }
}

// A capped write never offers more than the cap, and ends at a line's end when one fits.
TEST(OutputBacklog, CappedWritesEndAtTheLastLineThatFits) {
    OutputBacklog backlog(64, 10);
    ASSERT_TRUE(backlog.push("abc\ndefg\nhijklmnopqrs\ntu\n"));
    ScriptedWrite sink;
    EXPECT_EQ(backlog.flush(sink), 0);
    EXPECT_EQ(sink.received, "abc\ndefg\nhijklmnopqrs\ntu\n");
    // "abc\ndefg\n" fits; "hijklmnopq" has no LF within the cap and is cut at it.
    EXPECT_EQ(sink.offered, (std::vector<std::size_t>{9, 10, 6}));
}

TEST(OutputBacklog, ClearGivesUpWhatWaits) {
    OutputBacklog backlog(8);
    ASSERT_TRUE(backlog.push("12345678"));
    backlog.clear();
    EXPECT_TRUE(backlog.empty());
    EXPECT_TRUE(backlog.push("abcdefgh"));
    ScriptedWrite sink;
    EXPECT_EQ(backlog.flush(sink), 0);
    EXPECT_EQ(sink.received, "abcdefgh");
}

// On a real non-blocking pipe whose reader pauses: flushing never waits, what was refused is
// exactly what is missing, and what arrives is whole lines in their order.
TEST(OutputBacklog, APipeWhoseReaderPausesCostsOnlyRefusedLines) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    auto write = [fd = ends[1]](const char* bytes, std::size_t size) { return ::write(fd, bytes, size); };
    OutputBacklog backlog(64 * 1024, PIPE_BUF);

    std::string expected;
    int refused = 0;
    const int lines = 20000;  // about 1.6 MB: far more than the pipe and the backlog hold
    for (int i = 0; i < lines; ++i) {
        std::string line = "line " + std::to_string(i) + " " + std::string(70, 'x') + "\n";
        if (backlog.push(line))
            expected += line;
        else
            ++refused;
        ASSERT_EQ(backlog.flush(write), 0);
    }
    EXPECT_GT(refused, 0);
    std::string received;
    char buffer[65536];
    for (int turn = 0; turn < 10000 && received.size() < expected.size(); ++turn) {
        for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
        ASSERT_EQ(backlog.flush(write), 0);
    }
    EXPECT_TRUE(backlog.empty());
    EXPECT_EQ(received, expected);
    close(ends[0]);
    close(ends[1]);
}

} // namespace
} // namespace corvane
