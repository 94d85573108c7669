// What a run that ends cannot hand on: the lines still queued for a trace whose reader paused.
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/ScriptedBridge.h"
#include "support/TemporaryDirectory.h"
#include "support/TemporaryStateDirectory.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// A report every 100 ms from both devices.
ScriptedBridge::Options streaming() {
    ScriptedBridge::Options options;
    options.reports = {"2 49 000000000000000000000001", "3 18 00000000000000"};
    options.repeatReports = true;
    return options;
}

// Everything the FIFO holds now.
std::string readWaiting(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

TEST(LostAtTheEnd, LinesStillQueuedForAPausedTraceAreCounted) {
    TemporaryDirectory dir("corvane-lost");
    const std::string fifo = dir.path() + "/trace";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The pipe is full before the run starts: the reader has paused.
    {
        const int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        const std::string chunk(4096, 'x');
        while (write(filler, chunk.data(), chunk.size()) > 0) {
        }
        const std::string byte(1, 'x');
        while (write(filler, byte.data(), 1) > 0) {
        }
        close(filler);
    }

    ScriptedBridge bridge(streaming());
    ChildProcess helper(helperProgram, {"--port", bridge.path(), "--dry-run", "--trace", fifo});
    ASSERT_TRUE(helper.waitForStdout("Combined input ready.", 10s)) << helper.text(ChildProcess::Stream::err);
    helper.writeStdin("quit\n");
    const auto status = helper.waitForExit(10s);
    EXPECT_EQ(status.code, 0);

    const std::string received = readWaiting(reader);
    close(reader);
    const auto arrived = static_cast<std::uint64_t>(std::count(received.begin(), received.end(), '\n'));
    const std::string told = "CorvaneInput: The trace " + fifo + " fell behind; ";
    std::uint64_t dropped = 0;
    for (const auto& line : helper.lines(ChildProcess::Stream::err))
        if (line.starts_with(told)) dropped += std::stoull(line.substr(told.size()));
    // The trace had its "@ open", the capability, ready records and reports, and "@ close".
    EXPECT_GE(dropped, 4u) << helper.text(ChildProcess::Stream::err);
    EXPECT_GE(arrived + dropped, 5u);
}

} // namespace
