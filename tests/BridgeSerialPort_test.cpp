// BridgeSerialPort on real pseudo-terminals: the test holds the master and plays the bridge.
#include "CorvaneInput/bridge/BridgeSerialPort.h"

#include "support/ConsoleHolder.h"
#include "support/PtyBridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane {
namespace {

using testing::PtyBridge;
using namespace std::chrono_literals;

const std::string inUse = "Console is already in use; quit its setup app or other helper.";
const std::string otherOwner = "Console has another owner; quit its setup app or other helper.";

// Runs `action` and returns the PortError it throws; fails the test when it throws nothing.
template <typename Action>
std::optional<PortError> portErrorOf(Action action) {
    try {
        action();
    } catch (const PortError& error) {
        return error;
    }
    ADD_FAILURE() << "no PortError";
    return std::nullopt;
}

// What reads of the port brought, line by line.
struct LineCollector : ConsoleReader {
    void received(std::string_view) override {}
    void line(std::string_view line) override { lines.emplace_back(line); }
    void lost(bool) override {}
    std::vector<std::string> lines;
};

// Every complete line the port holds now.
std::vector<std::string> readLines(BridgeSerialPort& port) {
    LineCollector collector;
    EXPECT_EQ(port.read(collector, 64), ConsolePort::Standing::open);
    return collector.lines;
}

// Reads lines until the sentinel line arrives; the sentinel is not returned.
std::vector<std::string> linesUntil(BridgeSerialPort& port, const std::string& sentinel) {
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{port.fd(), POLLIN, 0};
        poll(&entry, 1, 50);
        for (auto& line : readLines(port)) {
            if (line == sentinel) return lines;
            lines.push_back(std::move(line));
        }
    }
    ADD_FAILURE() << "sentinel line never arrived";
    return lines;
}

// Waits until the port has something to read, then reads once.
std::vector<std::string> readWhenReadable(BridgeSerialPort& port) {
    pollfd entry{port.fd(), POLLIN, 0};
    poll(&entry, 1, 5000);
    return readLines(port);
}

// Writes LF bytes straight to the descriptor until the pseudo-terminal takes nothing more, so
// that the port's own writes find it full. Every filler byte reads as an empty line.
void fillDevice(int fd) {
    const std::string filler(4096, '\n');
    for (;;) {
        while (write(fd, filler.data(), filler.size()) > 0) {
        }
        // The kernel moves buffered bytes on behind our back; full means full for a while.
        pollfd entry{fd, POLLOUT, 0};
        if (poll(&entry, 1, 50) == 0) return;
    }
}

// Reads the master until the port's side can take writes again and nothing more comes.
void drainDevice(PtyBridge& bridge, int portFd) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto lines = bridge.collectFor(20ms);
        pollfd entry{portFd, POLLOUT, 0};
        if (lines.empty() && poll(&entry, 1, 0) > 0) return;
    }
    ADD_FAILURE() << "the pseudo-terminal never drained";
}

// Another process that opens the console and, if asked, holds a flock on it until destroyed.
class OtherProcess {
public:
    OtherProcess(const std::string& path, bool lock) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            char result = (fd >= 0 && (!lock || flock(fd, LOCK_EX | LOCK_NB) == 0)) ? '1' : '0';
            (void)!write(ready[1], &result, 1);
            char ignored;
            (void)!read(release[0], &ignored, 1);  // until the test closes its end
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char result = '0';
        ssize_t n = read(ready[0], &result, 1);
        close(ready[0]);
        holding_ = n == 1 && result == '1';
    }
    ~OtherProcess() {
        close(release_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    bool holding() const { return holding_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool holding_ = false;
};

#ifdef TIOCGEXCL
bool exclusiveModeOn(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno == EBUSY;
    int on = 0;
    ioctl(fd, TIOCGEXCL, &on);
    close(fd);
    return on != 0;
}
#endif

// ---- Framing ----

struct FramingCase {
    const char* name;
    std::vector<std::string> chunks;  // written one after another, each read before the next
    std::vector<std::string> lines;   // everything readLines returned, in order
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, ReturnsOnlyCompleteValidLines) {
    const FramingCase& c = GetParam();
    PtyBridge bridge;
    BridgeSerialPort port(bridge.path());
    std::vector<std::string> got;
    for (std::size_t i = 0; i + 1 < c.chunks.size(); ++i) {
        bridge.write(c.chunks[i]);
        for (auto& line : readWhenReadable(port)) got.push_back(line);
    }
    // Every case ends with LF, so the sentinel is a line of its own.
    bridge.write(c.chunks.back() + "END\n");
    for (auto& line : linesUntil(port, "END")) got.push_back(line);
    EXPECT_EQ(got, c.lines);
}

const std::string a511(511, 'a');
const std::string a510(510, 'a');

INSTANTIATE_TEST_SUITE_P(
    BridgeSerialPort, Framing,
    ::testing::Values(
        FramingCase{"Exactly511BytesThenLf", {a511 + "\n"}, {a511}},
        FramingCase{"Exactly511BytesThenCrLfIsDropped", {a511 + "\r\n", "next\n"}, {"next"}},
        FramingCase{"Exactly510BytesThenCrLfLosesTheCr", {a510 + "\r\n"}, {a510}},
        FramingCase{"OverlongLineDroppedNextIntact", {std::string(600, 'b') + "\nnext\n"}, {"next"}},
        FramingCase{"OverlongAcrossReads", {std::string(600, 'b'), std::string(100, 'b') + "\nnext\n"}, {"next"}},
        FramingCase{"CrLfAndLfInOneRead", {"abc\r\ndef\n"}, {"abc", "def"}},
        FramingCase{"PartialLineCompletesLater", {"abc", "def\n"}, {"abcdef"}},
        FramingCase{"TwoLfsGiveTwoEmptyLines", {"\n\n"}, {"", ""}},
        FramingCase{"CrNotBeforeLfStays", {"a\rb\n", "c\r\r\n"}, {"a\rb", "c\r"}},
        FramingCase{"InvalidUtf8Dropped", {"bad \xff\xfe\nnext\n"}, {"next"}},
        FramingCase{"OverlongEncodingDropped", {"\xc0\xaf\nnext\n"}, {"next"}},
        FramingCase{"SurrogateDropped", {"\xed\xa0\x80\nnext\n"}, {"next"}},
        FramingCase{"ValidMultibyteKept", {"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x99\x82\n"},
                    {"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x99\x82"}}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

TEST(BridgeSerialPort, NothingReadableGivesNoLines) {
    PtyBridge bridge;
    BridgeSerialPort port(bridge.path());
    EXPECT_TRUE(readLines(port).empty());
}

// The bridge's answer to the last run's final commands waits on the console after that run
// closed it; the next connection must not take it for its own.
TEST(BridgeSerialPort, OpeningDiscardsWhatWaitedUnread) {
    PtyBridge bridge;
    bridge.writeLine("EVT pair.closed device=trackpad result=cancelled");
    BridgeSerialPort port(bridge.path());
    bridge.writeLine("EVT capabilities combined=1");
    bridge.writeLine("END");
    EXPECT_EQ(linesUntil(port, "END"), std::vector<std::string>{"EVT capabilities combined=1"});
}

// A pseudo-terminal whose master closes hangs up the slave: read() gives 0 at once, and
// lines written just before are discarded by the kernel, so only the failure itself shows.
TEST(BridgeSerialPort, ClosedConsoleFailsReading) {
    PtyBridge bridge;
    BridgeSerialPort port(bridge.path());
    bridge.writeLine("lost");
    bridge.disconnect();
    LineCollector collector;
    EXPECT_EQ(port.read(collector, 64), ConsolePort::Standing::closed);
    EXPECT_TRUE(collector.lines.empty());
}

// ---- Writing ----

TEST(BridgeSerialPort, SendWritesTheLineWithLf) {
    PtyBridge bridge;
    BridgeSerialPort port(bridge.path());
    port.send("input on 42");
    port.send("");
    EXPECT_EQ(port.backlog(), 0u);
    EXPECT_EQ(bridge.waitForLine([](const std::string&) { return true; }), "input on 42");
    EXPECT_EQ(bridge.waitForLine([](const std::string&) { return true; }), "");
}

TEST(BridgeSerialPort, BacklogTakesExactly4096Bytes) {
    PtyBridge bridge;
    BridgeSerialPort port(bridge.path());
    fillDevice(port.fd());

    port.send(std::string(4095, 'x'));  // with its LF: exactly the limit
    EXPECT_EQ(port.backlog(), 4096u);

    auto error = portErrorOf([&] { port.send(""); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Console write backlog exceeded its limit.");
    EXPECT_FALSE(error->busy());
    EXPECT_EQ(port.backlog(), 4096u);

    // What was queued arrives whole once the bridge reads; the refused line never does.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (port.backlog() > 0 && std::chrono::steady_clock::now() < deadline) {
        bridge.collectFor(10ms);
        port.flush();
    }
    ASSERT_EQ(port.backlog(), 0u);
    auto sent = [&bridge] {
        std::vector<std::string> lines;
        for (const auto& l : bridge.history())
            if (!l.empty()) lines.push_back(l);
        return lines;
    };
    while (sent().empty() && std::chrono::steady_clock::now() < deadline) bridge.collectFor(10ms);
    // Everything before it was filler; nothing follows it.
    EXPECT_EQ(sent(), std::vector<std::string>{std::string(4095, 'x')});
    EXPECT_TRUE(bridge.collectFor(50ms).empty());
    EXPECT_TRUE(bridge.partial().empty());
}

TEST(BridgeSerialPort, PartialWritesKeepOrder) {
    PtyBridge bridge;
    BridgeSerialPort port(bridge.path());

    // Keep the backlog near its limit while the bridge reads slowly, so that the kernel's
    // room opens in steps smaller than the backlog and writes take only part of it.
    const int count = 3000;
    int queued = 0;
    std::string expected, received;
    bool sawPartialWrite = false;
    auto wrotePart = [](std::size_t before, std::size_t after) { return after > 0 && after < before; };
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (received.size() < expected.size() || queued < count) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stalled at " << received.size() << " bytes";
        char line[16];
        std::snprintf(line, sizeof line, "line-%04d", queued);
        if (queued < count && port.backlog() + std::strlen(line) + 1 <= BridgeSerialPort::backlogLimit) {
            std::size_t before = port.backlog() + std::strlen(line) + 1;
            port.send(line);
            sawPartialWrite = sawPartialWrite || wrotePart(before, port.backlog());
            expected += std::string(line) + "\n";
            ++queued;
            continue;
        }
        std::size_t before = port.backlog();
        port.flush();
        sawPartialWrite = sawPartialWrite || wrotePart(before, port.backlog());
        char buffer[128];
        ssize_t n = read(bridge.masterFd(), buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        } else {
            pollfd entry{bridge.masterFd(), POLLIN, 0};
            poll(&entry, 1, 10);
        }
    }
    EXPECT_TRUE(sawPartialWrite);
    EXPECT_EQ(port.backlog(), 0u);
    EXPECT_TRUE(received == expected) << "the bridge received the lines out of order or altered";
}

TEST(BridgeSerialPort, FailedWriteKeepsTheBacklog) {
    PtyBridge bridge;
    BridgeSerialPort port(bridge.path());
    bridge.disconnect();
    auto error = portErrorOf([&] { port.send("input off 7"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Console write failed.");
    EXPECT_FALSE(error->busy());
    EXPECT_EQ(port.backlog(), std::string("input off 7\n").size());
}

TEST(BridgeSerialPort, FinishDiscardsTheBacklogForItsLine) {
    PtyBridge bridge;
    {
        BridgeSerialPort port(bridge.path());
        fillDevice(port.fd());
        port.send("queued one");
        port.send("queued two");
        ASSERT_GT(port.backlog(), 0u);
        drainDevice(bridge, port.fd());
        port.finish("cancel trackpad\ninput off 7");
        EXPECT_EQ(port.backlog(), 0u);
    }
    auto first = bridge.waitForLine([](const std::string& l) { return !l.empty(); });
    EXPECT_EQ(first, "cancel trackpad");
    EXPECT_EQ(bridge.waitForLine([](const std::string&) { return true; }), "input off 7");
    for (const auto& line : bridge.history()) EXPECT_EQ(line.find("queued"), std::string::npos) << line;
}

TEST(BridgeSerialPort, FinishOnAFullDeviceGivesUp) {
    PtyBridge bridge;
    BridgeSerialPort port(bridge.path());
    fillDevice(port.fd());
    port.send("queued");
    port.finish("bye");
    // Only the last line is left, abandoned with the port.
    EXPECT_EQ(port.backlog(), std::string("bye\n").size());
}

// ---- Opening and closing ----

bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

TEST(BridgeSerialPort, ConfiguresRawAndRestoresOnDestruction) {
    PtyBridge bridge(/*raw=*/false);
    termios cooked = bridge.attributes();
    cfsetspeed(&cooked, B9600);
    // As a console that obeys its modem lines starts (a Linux pseudo-terminal keeps CREAD on).
    cooked.c_cflag &= ~(CLOCAL | CREAD);
    bridge.setAttributes(cooked);
    const termios before = bridge.attributes();
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    ASSERT_EQ(before.c_cflag & CLOCAL, 0u);
    {
        BridgeSerialPort port(bridge.path());
        termios during = bridge.attributes();
        termios raw = before;
        cfmakeraw(&raw);
        raw.c_cflag |= CLOCAL | CREAD;
        cfsetspeed(&raw, B115200);
        EXPECT_TRUE(sameSettings(during, raw));
        EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B115200));
#ifdef TIOCGEXCL
        EXPECT_TRUE(exclusiveModeOn(bridge.path()));
#endif
    }
    EXPECT_TRUE(sameSettings(bridge.attributes(), before));
#ifdef TIOCGEXCL
    EXPECT_FALSE(exclusiveModeOn(bridge.path()));
#endif
}

TEST(BridgeSerialPort, MissingDeviceIsNotBusy) {
    auto error = portErrorOf([] { BridgeSerialPort port("/dev/corvane-no-such-console"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Cannot open console: No such file or directory");
    EXPECT_FALSE(error->busy());
}

// A path that opens but is no terminal is reported as what it is, not as a busy console.
TEST(BridgeSerialPort, APathThatIsNoTerminalIsSaidToBeNoConsole) {
    const testing::TemporaryDirectory directory("corvane-not-a-console");
    for (const std::string& path : testing::pathsThatAreNoConsole(directory)) {
        auto error = portErrorOf([&] { BridgeSerialPort port(path); });
        ASSERT_TRUE(error) << path;
        EXPECT_EQ(error->description(), path + " is not a serial console; give --port the bridge's console.");
        EXPECT_FALSE(error->busy()) << path;
    }
}

struct OwnerCase {
    const char* name;
    bool lock;                // the other process holds a flock too
    std::string description;  // the failure the helper reports
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class OtherOwner : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(OtherOwner, RefusesTheConsoleAsBusyAndHoldsNothing) {
    const OwnerCase& c = GetParam();
    PtyBridge bridge;
    const termios before = bridge.attributes();
    {
        OtherProcess other(bridge.path(), c.lock);
        ASSERT_TRUE(other.holding());
        auto error = portErrorOf([&] { BridgeSerialPort port(bridge.path()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), c.description);
        EXPECT_TRUE(error->busy());
#ifdef TIOCGEXCL
        EXPECT_FALSE(exclusiveModeOn(bridge.path()));
#endif
        EXPECT_TRUE(sameSettings(bridge.attributes(), before));
    }
    // Once the other process is gone the console opens.
    BridgeSerialPort port(bridge.path());
    EXPECT_GE(port.fd(), 0);
}

INSTANTIATE_TEST_SUITE_P(BridgeSerialPort, OtherOwner,
                         ::testing::Values(OwnerCase{"HoldsAFlock", true, inUse},
                                           OwnerCase{"HasItOpen", false, otherOwner}),
                         [](const ::testing::TestParamInfo<OwnerCase>& info) { return std::string(info.param.name); });

TEST(BridgeSerialPort, SecondOpenWhileOpenIsBusy) {
    PtyBridge bridge;
    auto first = std::make_unique<BridgeSerialPort>(bridge.path());
    auto error = portErrorOf([&] { BridgeSerialPort second(bridge.path()); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->busy());
    // A privileged process passes the exclusive mode and meets the flock; others are refused at open.
    EXPECT_TRUE(error->description() == inUse ||
                error->description() == std::string("Cannot open console: ") + std::strerror(EBUSY))
        << error->description();
    // The failed attempt must not have disturbed the first port.
    first->send("still here");
    EXPECT_EQ(bridge.waitForLine("still here"), "still here");
    first.reset();
    BridgeSerialPort again(bridge.path());
    EXPECT_GE(again.fd(), 0);
}

// Telling whether a console is busy, as a listing of bridges does, takes nothing from whoever
// has it: no lock, no exclusive use and no settings are left behind, and the holder keeps it.
struct BusyCase {
    const char* name;
    int others;  // 0: nobody else; 1: another process has it open; 2: and holds a flock on it
    bool busy;
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class IsBusy : public ::testing::TestWithParam<BusyCase> {};

TEST_P(IsBusy, TellsWithoutTakingTheConsole) {
    const BusyCase& c = GetParam();
    PtyBridge bridge;
    const termios before = bridge.attributes();
    std::optional<OtherProcess> other;
    if (c.others > 0) {
        other.emplace(bridge.path(), c.others == 2);
        ASSERT_TRUE(other->holding());
    }
    EXPECT_EQ(BridgeSerialPort::isBusy(bridge.path()), c.busy);
    EXPECT_TRUE(sameSettings(bridge.attributes(), before));
#ifdef TIOCGEXCL
    EXPECT_FALSE(exclusiveModeOn(bridge.path()));
#endif
    if (c.others == 2) {
        // The other process still holds its lock: a helper's open is refused as before.
        auto error = portErrorOf([&] { BridgeSerialPort port(bridge.path()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), inUse);
    }
    other.reset();
    BridgeSerialPort port(bridge.path());
    EXPECT_GE(port.fd(), 0);
}

INSTANTIATE_TEST_SUITE_P(BridgeSerialPort, IsBusy,
                         ::testing::Values(BusyCase{"Free", 0, false}, BusyCase{"OpenElsewhere", 1, true},
                                           BusyCase{"LockedElsewhere", 2, true}),
                         [](const ::testing::TestParamInfo<BusyCase>& info) { return std::string(info.param.name); });

TEST(BridgeSerialPort, IsBusyCannotTellForAMissingDevice) {
    auto error = portErrorOf([] { BridgeSerialPort::isBusy("/dev/corvane-no-such-console"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Cannot open console: No such file or directory");
    EXPECT_FALSE(error->busy());
}

} // namespace
} // namespace corvane
