#include "CorvaneInput/coordination/ConsoleRelay.h"

#include "support/TemporaryStateDirectory.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using corvane::ConsoleRelay;
using corvane::testing::TemporaryStateDirectory;
using Lines = std::vector<std::string>;

namespace {

// A client end of the relay socket; closed when destroyed.
class Client {
public:
    // connect() succeeds once the connection is queued at the listening socket, so connected() can
    // be true before the relay has accepted anything. O_NONBLOCK is set only afterwards:
    // connecting may block, but available() must not.
    explicit Client(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
        connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Client() { close(); }
    // A copy would close the same descriptor a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    // ASSERT_EQ needs a function that returns void, and on failure it leaves only this helper, not
    // the test that called it.
    void write(const std::string& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Lets a test close the client early without the destructor closing that descriptor number
        // again.
        fd_ = -1;
    }
    // Whatever has arrived so far; the relay writes before it returns, so nothing is in flight.
    std::string available() {
        std::string bytes;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
        // The loop ends with -1 when nothing more is waiting and with 0 at the end of the stream.
        // The flag is sticky, so a close noticed during an earlier read is still reported later.
        closedByRelay_ = closedByRelay_ || n == 0;
        return bytes;
    }
    bool closedByRelay() {
        // The end of the stream shows only after all buffered bytes are read, so they are drained
        // here and thrown away. A test that cares about them calls available() first.
        available();
        return closedByRelay_;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closedByRelay_ = false;
};

bool exists(const std::string& path) {
    struct stat st{};
    // lstat looks at the name itself, so a dangling symbolic link would count as existing too.
    return lstat(path.c_str(), &st) == 0;
}

class ConsoleRelayTest : public ::testing::Test {
protected:
    std::unique_ptr<ConsoleRelay> makeRelay() {
        auto relay = ConsoleRelay::create(directory.file("console.sock"));
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. On
        // failure the caller gets a null pointer.
        EXPECT_TRUE(relay);
        return relay;
    }
    // A relay with one accepted client.
    std::pair<std::unique_ptr<ConsoleRelay>, std::unique_ptr<Client>> connectedPair() {
        auto relay = makeRelay();
        auto client = std::make_unique<Client>(relay->path());
        EXPECT_TRUE(client->connected());
        // This call is what accepts the client. The client has written nothing yet, so no lines
        // come back.
        EXPECT_TRUE(relay->receive().empty());
        EXPECT_TRUE(relay->isConnected());
        return {std::move(relay), std::move(client)};
    }

    TemporaryStateDirectory directory;
};

} // namespace

TEST_F(ConsoleRelayTest, DefaultPathIsInTheStateDirectoryWhichCreationMakes) {
    auto nested = directory.file("a/b");
    // Must come before defaultPath(), which takes the directory from the environment when called.
    setenv("CORVANE_STATE_DIR", nested.c_str(), 1);
    EXPECT_EQ(ConsoleRelay::defaultPath(), nested + "/console.sock");
    auto relay = ConsoleRelay::create(ConsoleRelay::defaultPath());
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->path(), nested + "/console.sock");
    EXPECT_FALSE(relay->isConnected());
}

TEST_F(ConsoleRelayTest, PathMustFitTheSmallestSocketAddress) {
    auto prefix = directory.path() + "/";
    // sun_path has 104 bytes on macOS and 108 on Linux. With its terminating zero, a path of 103
    // characters is the longest that fits both, so 104 is refused even where the system would take
    // it.
    auto fits = prefix + std::string(103 - prefix.size(), 's');
    auto tooLong = prefix + std::string(104 - prefix.size(), 'l');
    ASSERT_EQ(fits.size(), 103u);
    auto relay = ConsoleRelay::create(fits);
    ASSERT_TRUE(relay);
    Client client(fits);
    EXPECT_TRUE(client.connected());
    EXPECT_FALSE(ConsoleRelay::create(tooLong));
    EXPECT_FALSE(exists(tooLong));
}

TEST_F(ConsoleRelayTest, PathsThatCannotBeBoundGiveNothing) {
    // A regular file, so that "file/console.sock" has a parent that is not a directory.
    std::ofstream(directory.file("file")) << "x";
    const std::string table[] = {
        "",  // would be an abstract socket on Linux, open to every user
        directory.file("console") + std::string(1, '\0') + "sock",
        directory.file("file/console.sock"),
    };
    for (const auto& path : table) EXPECT_FALSE(ConsoleRelay::create(path)) << path;
    // Nothing new may appear. A path cut at its zero byte, for instance, would have left a socket
    // named "console".
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"file"});
}

TEST_F(ConsoleRelayTest, LeftoverFileIsReplacedByAPrivateSocket) {
    auto path = directory.file("console.sock");
    std::ofstream(path) << "left by an earlier helper";
    chmod(path.c_str(), 0666);
    // With an empty umask and a leftover file of mode 0666, the 0600 checked below can only come
    // from the relay itself.
    mode_t previous = umask(0);
    auto relay = ConsoleRelay::create(path);
    // umask() returns the mask it replaces, so one call both checks the relay's effect and
    // restores the test's own mask.
    EXPECT_EQ(umask(previous), 0u) << "the caller's umask is restored";
    ASSERT_TRUE(relay);
    struct stat st{};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    Client client(path);
    EXPECT_TRUE(client.connected());
}

TEST_F(ConsoleRelayTest, DestructionRemovesOnlyItsOwnSocketFile) {
    auto path = directory.file("console.sock");
    auto older = ConsoleRelay::create(path);
    auto newer = ConsoleRelay::create(path);
    ASSERT_TRUE(older && newer);
    // The path now names the newer relay's socket. Removing it by name alone would cut the newer
    // relay off from clients that connect later.
    older.reset();
    ASSERT_TRUE(exists(path)) << "the newer relay's socket survives";
    Client client(path);
    EXPECT_TRUE(client.connected());
    newer->receive();
    EXPECT_TRUE(newer->isConnected());
    newer.reset();
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(client.closedByRelay());
}

TEST(ConsoleRelayAllowsTest, OnlyPrintableCommandsThatDoNotDriveInput) {
    // Pins the edges: 80 characters pass and 81 do not; space and "~" are the first and last
    // printable ASCII characters. Only the whole first word "input" is refused, so "inputs"
    // passes.
    const std::pair<std::string, bool> table[] = {
        {"s", true},
        {"inputs", true},
        {"pair trackpad", true},
        {"  inputs", true},
        {std::string(80, 'a'), true},
        {std::string(1, ' '), true},
        {"~", true},
        {"", false},
        {"input", false},
        {"input ", false},
        {"input start 1234", false},
        // The bridge splits commands at whitespace: leading spaces do not hide the word.
        {" input", false},
        {" input on 5", false},
        {"   input off 5", false},
        {std::string(81, 'a'), false},
        {"a\tb", false},
        {"caf\xC3\xA9", false},
        {"a\x7F", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [line, allowed] : table) EXPECT_EQ(ConsoleRelay::allows(line), allowed) << '"' << line << '"';
}

TEST_F(ConsoleRelayTest, ClientLinesAreFramedAndFiltered) {
    auto [relay, client] = connectedPair();
    // CR and LF each end a line and empty lines are dropped, so CRLF still yields just one "s".
    client->write("s\r\n");
    EXPECT_EQ(relay->receive(), Lines{"s"});

    // Lines that are too long, the 81 "b" and 300 "c", are dropped whole instead of being cut to
    // 80, and the "ok" right after them is still read. The rest falls to the word "input", the
    // tab, the non-ASCII bytes or being empty.
    client->write("inputs\ninput\ninput x\n input on 5\n" + std::string(80, 'a') + "\n" + std::string(81, 'b') +
                  "\n" + std::string(300, 'c') + "\rok\ra\tb\n\xC3\xA9\n\n\r");
    EXPECT_EQ(relay->receive(), (Lines{"inputs", std::string(80, 'a'), "ok"}));
}

TEST_F(ConsoleRelayTest, AWaitingClientIsAcceptedAndReadInOneCall) {
    auto relay = makeRelay();
    Client client(relay->path());
    // Connection and bytes both wait in the kernel until the first receive(), which has to go on
    // to read after accepting.
    client.write("status\n");
    EXPECT_EQ(relay->receive(), Lines{"status"});
}

TEST_F(ConsoleRelayTest, PartialLineWaitsForItsEnd) {
    auto [relay, client] = connectedPair();
    client->write("sta");
    EXPECT_TRUE(relay->receive().empty());
    // One read can finish a line and begin another: "sta" and "tus" give "status", while "ne" is
    // held until "xt" completes "next".
    client->write("tus\nne");
    EXPECT_EQ(relay->receive(), Lines{"status"});
    client->write("xt\n");
    EXPECT_EQ(relay->receive(), Lines{"next"});
}

TEST_F(ConsoleRelayTest, ClosingClientStillDeliversItsLastLines) {
    auto [relay, client] = connectedPair();
    client->write("s\npair mouse\nunfinished");
    // The bytes written before the close stay readable. receive() hands out the complete lines,
    // drops "unfinished" and only then reports the client as gone.
    client->close();
    EXPECT_EQ(relay->receive(), (Lines{"s", "pair mouse"}));
    EXPECT_FALSE(relay->isConnected());
    EXPECT_TRUE(relay->receive().empty());
}

TEST_F(ConsoleRelayTest, LinesGoToTheClientEndedByLineFeed) {
    auto [relay, client] = connectedPair();
    relay->send("EVT link device=trackpad state=connected");
    // The filter for commands does not apply in this direction: an empty line and non-ASCII text
    // go out unchanged.
    relay->send("");
    relay->send("caf\xC3\xA9");
    EXPECT_EQ(client->available(), "EVT link device=trackpad state=connected\n\ncaf\xC3\xA9\n");
    EXPECT_TRUE(relay->isConnected());
}

TEST_F(ConsoleRelayTest, SendWithoutClientIsForgotten) {
    auto relay = makeRelay();
    // Nothing is queued without a client, so one that connects later receives "kept" but not
    // "lost".
    relay->send("lost");
    EXPECT_FALSE(relay->isConnected());
    Client client(relay->path());
    relay->receive();
    relay->send("kept");
    EXPECT_EQ(client.available(), "kept\n");
}

TEST_F(ConsoleRelayTest, NewClientTakesOver) {
    auto [relay, first] = connectedPair();
    first->write("half of a li");
    relay->receive();
    relay->send("for first");
    Client second(relay->path());
    second.write("ne\n");
    // Had the partial line been carried over, this would read "half of a line", a command neither
    // client sent.
    EXPECT_EQ(relay->receive(), Lines{"ne"}) << "the first client's partial line is gone";
    // Read before closedByRelay(), which would discard these bytes. What was sent before the
    // takeover still reaches the first client.
    EXPECT_EQ(first->available(), "for first\n");
    EXPECT_TRUE(first->closedByRelay());
    relay->send("to second");
    EXPECT_EQ(second.available(), "to second\n");
    second.write("s\n");
    EXPECT_EQ(relay->receive(), Lines{"s"});
}

TEST_F(ConsoleRelayTest, DropClosesTheClientAndForgetsItsPartialLine) {
    auto [relay, client] = connectedPair();
    client->write("sta");
    relay->receive();
    relay->drop();
    EXPECT_FALSE(relay->isConnected());
    EXPECT_TRUE(client->closedByRelay());
    Client next(relay->path());
    next.write("tus\n");
    // With the old partial line kept, the two clients' bytes would join into "status".
    EXPECT_EQ(relay->receive(), Lines{"tus"});
}

TEST_F(ConsoleRelayTest, BacklogLimitIsExactly65535Bytes) {
    // The line feed counts too: 65535 characters make 65536 bytes and are kept, while 65536 make
    // 65537 and cost the client its connection.
    const std::pair<std::size_t, bool> table[] = {{65535, true}, {65536, false}};
    for (const auto& [size, kept] : table) {
        auto [relay, client] = connectedPair();
        relay->send(std::string(size, 'x'));
        EXPECT_EQ(relay->isConnected(), kept) << size;
        // The socket may take the bytes in parts; every receive() writes more of them.
        std::string received = client->available();
        // Runs until the line feed has arrived as well, that is until size + 1 bytes are in; the
        // bound on turns keeps a stalled relay from hanging the test.
        for (int turn = 0; kept && received.size() <= size && turn < 1000; ++turn) {
            relay->receive();
            received += client->available();
        }
        // A refused line leaves no trace at the client: the limit is applied before any part of it
        // is written.
        EXPECT_EQ(received, kept ? std::string(size, 'x') + "\n" : "") << size;
        EXPECT_EQ(client->closedByRelay(), !kept) << size;
    }
}

TEST_F(ConsoleRelayTest, ClientThatDoesNotReadIsDropped) {
    auto [relay, client] = connectedPair();
    const std::string line(1000, 'x');
    int sent = 0;
    // The kernel's socket buffer fills first, then the relay's backlog, and then the client is
    // dropped. The buffer's size varies between systems, so the number of lines is only bounded,
    // not checked.
    while (relay->isConnected() && sent < 100000) {
        relay->send(line);
        ++sent;
    }
    EXPECT_FALSE(relay->isConnected()) << "still connected after " << sent << " lines";
    EXPECT_TRUE(client->closedByRelay());
}

namespace {
// Exits 0 when the relay dropped a client that had gone away, and lives to tell it.
[[noreturn]] void sendToVanishedClient(const std::string& path) {
    // An ignored SIGPIPE would be inherited from the parent process and hide the very signal this
    // is about.
    signal(SIGPIPE, SIG_DFL);
    auto relay = ConsoleRelay::create(path);
    // Each exit code names the step that failed: 2 creating the relay, 3 accepting the client, 4
    // noticing that it had gone.
    if (!relay) std::_Exit(2);
    {
        // The inner scope closes the client once it has been accepted, so the sends below write to
        // a socket whose other end is gone.
        Client client(relay->path());
        relay->receive();
        if (!relay->isConnected()) std::_Exit(3);
    }
    for (int i = 0; i < 3 && relay->isConnected(); ++i) relay->send("anyone there?");
    std::_Exit(relay->isConnected() ? 4 : 0);
}
} // namespace

TEST_F(ConsoleRelayTest, WritingToAVanishedClientRaisesNoSigpipe) {
    // In a child with SIGPIPE at its default action, which would kill it.
    EXPECT_EXIT(sendToVanishedClient(directory.file("pipe.sock")), ::testing::ExitedWithCode(0), "");
}
