// The helper's IOKit unit on the Linux stand-in of IOKit, against a peer on a real Unix socket
// that speaks the simulated registry's wire protocol from the server side, scripted per test:
// what the helper asks through its seam is what goes over the wire, and what comes back (or
// fails to) is what the seam reports.
#include "CorvaneInput/driver/IOKit.h"
#include "CorvaneInput/platform/StopRequest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace corvane::iokit;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Binds a Unix stream socket at `path`; listens unless told not to.
int bindSocket(const std::string& path, bool listening) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // SOCK_CLOEXEC is Linux's alone
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 16) != 0))
        throw std::runtime_error("cannot bind test socket " + path);
    return fd;
}

// A simulated IOKit server in a thread of its own. `answer` sees each request with the
// number of the connection it came on and returns the line to answer with, or nothing to
// close that connection without answering.
class Peer {
public:
    struct Request {
        int connection;
        json body;
    };
    using Answer = std::function<std::optional<std::string>(const json& request, int connection)>;

    Peer(const std::string& path, Answer answer) : path_(path), answer_(std::move(answer)) {
        listener_ = bindSocket(path, true);
        if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { run(); });
    }
    ~Peer() { stop(); }

    // Ends the server: every connection and the listener close, the socket file goes.
    void stop() {
        if (!thread_.joinable()) return;
        char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
        thread_.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
        ::unlink(path_.c_str());
    }

    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Waits (bounded) until the connection has been closed by the client.
    bool waitClosed(int connection) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_.count(connection) > 0; });
    }
    bool isClosed(int connection) {
        std::lock_guard lock(mutex_);
        return closed_.count(connection) > 0;
    }

private:
    struct Client {
        int fd;
        int number;
        std::string buffer;
    };

    void run() {
        std::vector<Client> clients;
        int connections = 0;
        for (;;) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const auto& client : clients) fds.push_back({client.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) break;
            if (fds[1].revents & POLLIN) {
                int fd = ::accept(listener_, nullptr, nullptr);
                if (fd >= 0) clients.push_back({fd, ++connections, {}});
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                auto& client = clients[i - 2];
                if (!serve(client)) {
                    ::close(client.fd);
                    client.fd = -1;
                    std::lock_guard lock(mutex_);
                    closed_.insert(client.number);
                    changed_.notify_all();
                }
            }
            std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
        }
        for (const auto& client : clients) ::close(client.fd);
        ::close(listener_);
    }

    // False once the connection is to be closed.
    bool serve(Client& client) {
        char chunk[4096];
        ssize_t n = ::recv(client.fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        client.buffer.append(chunk, static_cast<std::size_t>(n));
        for (auto end = client.buffer.find('\n'); end != std::string::npos; end = client.buffer.find('\n')) {
            json request = json::parse(client.buffer.substr(0, end), nullptr, false);
            client.buffer.erase(0, end + 1);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back({client.number, request});
            }
            auto line = answer_(request, client.number);
            if (!line) return false;
            *line += '\n';
            if (::send(client.fd, line->data(), line->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line->size()))
                return false;
        }
        return true;
    }

    std::string path_;
    Answer answer_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Request> requests_;
    std::set<int> closed_;
};

class RegistryWire : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-iokit-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        path_ = directory_ + "/iokit.sock";
        ::setenv("CORVANE_IOKIT_SOCKET", path_.c_str(), 1);
    }
    void TearDown() override {
        peer_.reset();
        ::unsetenv("CORVANE_IOKIT_SOCKET");
        ::unlink(path_.c_str());
        ::rmdir(directory_.c_str());
    }

    Peer& serve(Peer::Answer answer) {
        peer_.reset();
        peer_ = std::make_unique<Peer>(path_, std::move(answer));
        return *peer_;
    }

    std::string directory_;
    std::string path_;
    std::unique_ptr<Peer> peer_;
};

// A peer that gives every request the same answer.
Peer::Answer always(const std::string& line) {
    return [line](const json&, int) { return std::optional<std::string>(line); };
}

} // namespace

TEST_F(RegistryWire, WithoutServerTheRegistryIsEmpty) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"unset", [] { ::unsetenv("CORVANE_IOKIT_SOCKET"); }},
        {"empty", [] { ::setenv("CORVANE_IOKIT_SOCKET", "", 1); }},
        {"no socket file", [] {}},
        {"nobody listening", [this] { ::close(bindSocket(path_, false)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        std::vector<ServiceId> services{1};
        EXPECT_EQ(registry().matchName("CorvaneInputControl", services), kIOReturnSuccess);
        EXPECT_TRUE(services.empty());
        services = {1};
        EXPECT_EQ(registry().matchClass("IOSerialBSDClient", services), kIOReturnSuccess);
        EXPECT_TRUE(services.empty());
        EXPECT_TRUE(std::holds_alternative<std::monostate>(registry().property(5, "SerialNumber")));
        EXPECT_TRUE(std::holds_alternative<std::monostate>(registry().searchProperty(5, "idVendor")));
        std::vector<Descendant> entries{{1, true}};
        EXPECT_EQ(registry().descendants(5, "AppleMultitouchDevice", entries), kIOReturnSuccess);
        EXPECT_TRUE(entries.empty());
        std::unique_ptr<UserClient> client;
        EXPECT_EQ(registry().open(5, 0, client), kIOReturnNotFound);
        EXPECT_EQ(client, nullptr);
        ::unlink(path_.c_str());
        ::setenv("CORVANE_IOKIT_SOCKET", path_.c_str(), 1);
    }
}

TEST_F(RegistryWire, MatchingSendsTheRequestAndReadsTheServices) {
    auto& peer = serve([](const json& request, int) -> std::optional<std::string> {
        if (request.contains("name")) return R"({"result":0,"services":[8,18446744073709551615,11]})";
        if (request["class"] == "Broken") return R"({"result":-536870212})";
        return R"({"result":0,"services":[]})";
    });
    std::vector<ServiceId> services;
    EXPECT_EQ(registry().matchName("CorvaneVirtualTrackpad", services), kIOReturnSuccess);
    EXPECT_EQ(services, (std::vector<ServiceId>{8, 18446744073709551615ULL, 11}));
    EXPECT_EQ(registry().matchClass("IOSerialBSDClient", services), kIOReturnSuccess);
    EXPECT_TRUE(services.empty());
    EXPECT_EQ(registry().matchClass("Broken", services), kIOReturnError);
    EXPECT_TRUE(services.empty());

    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, json::parse(R"({"op":"match","name":"CorvaneVirtualTrackpad"})"));
    EXPECT_EQ(requests[1].body, json::parse(R"({"op":"match","class":"IOSerialBSDClient"})"));
}

TEST_F(RegistryWire, PropertiesKeepTheirTypes) {
    auto& peer = serve([](const json& request, int) -> std::optional<std::string> {
        const std::map<std::string, std::string> values{
            {"SerialNumber", R"("Corvane-DriverKit-Trackpad")"}, {"VendorID", "1452"}, {"Offset", "-3"},
            {"Built-In", "true"}, {"Missing", "null"}, {"Listed", "[1,2]"}, {"Product", R"("Trackpad – Ünïcode")"},
            {"Ratio", "1.5"}, {"Whole", "2.0"}, {"Huge", "18446744073709551615"}, {"Nested", R"({"a":1})"}};
        return R"({"result":0,"value":)" + values.at(request["key"]) + "}";
    });
    struct Case {
        std::string key;
        Property expected;
    };
    const Case cases[] = {
        {"SerialNumber", std::string("Corvane-DriverKit-Trackpad")},
        {"VendorID", std::int64_t{1452}},
        {"Offset", std::int64_t{-3}},
        {"Built-In", true},
        {"Missing", std::monostate{}},
        {"Listed", std::monostate{}},
        {"Product", std::string("Trackpad – Ünïcode")},  // UTF-8 however the string is kept
        {"Ratio", std::monostate{}},                       // a float number is no integer
        {"Whole", std::monostate{}},
        {"Huge", std::monostate{}},  // beyond signed 64 bits
        {"Nested", std::monostate{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(registry().property(8, c.key), c.expected) << c.key;
        EXPECT_EQ(registry().searchProperty(9, c.key), c.expected) << c.key;
    }
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2 * std::size(cases));
    EXPECT_EQ(requests[0].body, json::parse(R"({"op":"property","service":8,"key":"SerialNumber"})"));
    EXPECT_EQ(requests[1].body, json::parse(R"({"op":"search","service":9,"key":"SerialNumber"})"));
}

TEST_F(RegistryWire, DescendantsAreCheckedAgainstTheClass) {
    auto& peer = serve([](const json& request, int) -> std::optional<std::string> {
        if (request["service"] == 8)
            return R"({"result":0,"services":[{"id":9,"classes":["IOHIDInterface"]},)"
                   R"({"id":10,"classes":["IOService","AppleMultitouchDevice"]}]})";
        return R"({"result":-536870201})";
    });
    std::vector<Descendant> entries;
    ASSERT_EQ(registry().descendants(8, "AppleMultitouchDevice", entries), kIOReturnSuccess);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, 9u);
    EXPECT_FALSE(entries[0].conforms);
    EXPECT_EQ(entries[1].id, 10u);
    EXPECT_TRUE(entries[1].conforms);
    ASSERT_EQ(registry().descendants(8, "IOHIDInterface", entries), kIOReturnSuccess);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].conforms);
    EXPECT_FALSE(entries[1].conforms);
    EXPECT_EQ(registry().descendants(3, "AppleMultitouchDevice", entries), kIOReturnUnsupported);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(peer.requests().at(0).body, json::parse(R"({"op":"descendants","service":8})"));
}

TEST_F(RegistryWire, EveryUserClientIsItsOwnConnection) {
    auto& peer = serve([](const json& request, int) -> std::optional<std::string> {
        if (request["op"] == "open") return R"({"result":0})";
        if (request["selector"] == 2) return R"({"result":0,"output":"0100000000000000ffAB"})";
        if (request["input"] == "fe4356") return R"({"result":0,"output":""})";
        return R"({"result":-536870206,"output":""})";
    });
    std::unique_ptr<UserClient> first;
    std::unique_ptr<UserClient> second;
    ASSERT_EQ(registry().open(7, 0, first), kIOReturnSuccess);
    ASSERT_EQ(registry().open(7, 0, second), kIOReturnSuccess);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    Bytes output{9};
    EXPECT_EQ(first->call(0, Bytes{0xFE, 0x43, 0x56}, 0, output), kIOReturnSuccess);
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(second->call(2, {}, 112, output), kIOReturnSuccess);
    EXPECT_EQ(output, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xAB}));
    EXPECT_EQ(second->call(2, {}, 4, output), kIOReturnSuccess);
    EXPECT_EQ(output, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(first->call(1, Bytes{0xFC, 0x43, 0x56, 0x12, 0xAB}, 0, output), kIOReturnBadArgument);
    EXPECT_EQ(first->call(0, Bytes{0xFE, 0x43, 0x56}, 0, output), kIOReturnSuccess);

    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[0].body, json::parse(R"({"op":"open","service":7,"type":0})"));
    const int firstConnection = requests[0].connection;
    const int secondConnection = requests[1].connection;
    EXPECT_NE(firstConnection, secondConnection);
    EXPECT_EQ(requests[2].connection, firstConnection);
    EXPECT_EQ(requests[2].body, json::parse(R"({"op":"call","selector":0,"input":"fe4356","outputSize":0})"));
    EXPECT_EQ(requests[3].connection, secondConnection);
    EXPECT_EQ(requests[3].body, json::parse(R"({"op":"call","selector":2,"input":"","outputSize":112})"));
    EXPECT_EQ(requests[5].body, json::parse(R"({"op":"call","selector":1,"input":"fc435612ab","outputSize":0})"));

    first.reset();
    EXPECT_TRUE(peer.waitClosed(firstConnection));
    EXPECT_FALSE(peer.isClosed(secondConnection));
    EXPECT_EQ(second->call(2, {}, 112, output), kIOReturnSuccess);
}

TEST_F(RegistryWire, RefusedOpenGivesTheServersResultAndNoClient) {
    auto& peer = serve(always(R"({"result":-536870174})"));
    std::unique_ptr<UserClient> client;
    EXPECT_EQ(registry().open(7, 0, client), kIOReturnNotPermitted);
    EXPECT_EQ(client, nullptr);
    EXPECT_TRUE(peer.waitClosed(peer.requests().at(0).connection));
}

TEST_F(RegistryWire, ServerThatHangsUpMidCallLeavesTheClientNotOpen) {
    serve([](const json& request, int) -> std::optional<std::string> {
        if (request["op"] == "open") return R"({"result":0})";
        return std::nullopt;
    });
    std::unique_ptr<UserClient> client;
    ASSERT_EQ(registry().open(7, 0, client), kIOReturnSuccess);
    Bytes output;
    EXPECT_EQ(client->call(0, Bytes{0xFE, 0x43, 0x56}, 0, output), kIOReturnNotOpen);
    EXPECT_EQ(client->call(0, Bytes{0xFE, 0x43, 0x56}, 0, output), kIOReturnNotOpen);
}

TEST_F(RegistryWire, StoppedServerClosesClientsAndEmptiesTheRegistry) {
    auto& peer = serve(always(R"({"result":0,"services":[7]})"));
    std::unique_ptr<UserClient> client;
    ASSERT_EQ(registry().open(7, 0, client), kIOReturnSuccess);
    peer.stop();
    Bytes output;
    EXPECT_EQ(client->call(2, {}, 112, output), kIOReturnNotOpen);
    std::vector<ServiceId> services;
    EXPECT_EQ(registry().matchName("CorvaneInputControl", services), kIOReturnSuccess);
    EXPECT_TRUE(services.empty());
}

TEST_F(RegistryWire, BrokenAnswersAreErrors) {
    const char* answers[] = {
        nullptr,  // hangs up without answering
        "not json",
        R"({"services":[7]})",
        R"({"result":"0","services":[7]})",
        R"({"result":0,"services":[-7]})",
        R"({"result":0,"services":"7"})",
        R"({"result":0,"services":[{"id":7,"classes":"IOService"}],"output":"f"})",
    };
    for (const char* answer : answers) {
        SCOPED_TRACE(answer ? answer : "hang-up");
        serve([answer](const json&, int) -> std::optional<std::string> {
            if (!answer) return std::nullopt;
            return std::string(answer);
        });
        std::vector<ServiceId> services;
        EXPECT_EQ(registry().matchName("CorvaneInputControl", services), kIOReturnError);
        EXPECT_TRUE(services.empty());
        std::vector<Descendant> entries;
        EXPECT_EQ(registry().descendants(7, "AppleMultitouchDevice", entries), kIOReturnError);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(registry().property(7, "SerialNumber")));
    }
}

TEST_F(RegistryWire, CallAnswerWithBadOutputIsAnError) {
    serve([](const json& request, int) -> std::optional<std::string> {
        if (request["op"] == "open") return R"({"result":0})";
        if (request["selector"] == 2) return R"({"result":0,"output":"0g"})";
        return R"({"output":""})";
    });
    std::unique_ptr<UserClient> client;
    ASSERT_EQ(registry().open(7, 0, client), kIOReturnSuccess);
    Bytes output;
    EXPECT_EQ(client->call(2, {}, 112, output), kIOReturnError);
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(client->call(0, {}, 0, output), kIOReturnError);
}

TEST(ReturnText, KnownCodesHaveTheirTexts) {
    const std::pair<IOReturn, const char*> texts[] = {
        {kIOReturnError, "(iokit/common) general error"},
        {kIOReturnNotPrivileged, "(iokit/common) privilege violation"},
        {kIOReturnBadArgument, "(iokit/common) invalid argument"},
        {kIOReturnUnsupported, "(iokit/common) unsupported function"},
        {kIOReturnNotOpen, "(iokit/common) device not open"},
        {kIOReturnBusy, "(iokit/common) device busy"},
        {kIOReturnNotPermitted, "(iokit/common) not permitted"},
        {kIOReturnUnderrun, "(iokit/common) data underrun"},
        {kIOReturnNotFound, "(iokit/common) data was not found"},
    };
    for (const auto& [code, text] : texts) EXPECT_EQ(returnText(code), text);
    EXPECT_EQ(returnText(static_cast<IOReturn>(0xe00002ff)), std::nullopt);
    EXPECT_EQ(returnText(1), std::nullopt);
}

namespace {

// A driver that opens at once, then answers a call one byte at a time, `pause` apart, so the
// whole answer takes far longer than a call may.
class TricklingPeer {
public:
    TricklingPeer(const std::string& path, std::chrono::milliseconds pause) : listener_(bindSocket(path, true)) {
        thread_ = std::thread([this, pause] {
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            std::string received;
            auto readLine = [&] {
                char byte = 0;
                while (!stop_ && ::read(client, &byte, 1) == 1)
                    if (byte == '\n') return true;
                return false;
            };
            const std::string opened = "{\"result\":0}\n";
            if (readLine() && ::write(client, opened.data(), opened.size()) > 0 && readLine()) {
                const std::string answer = "{\"result\":0," + std::string(40, ' ') + "\"output\":\"\"}\n";
                for (char byte : answer) {
                    if (stop_ || ::send(client, &byte, 1, MSG_NOSIGNAL) != 1) break;
                    std::this_thread::sleep_for(pause);
                }
            }
            ::close(client);
        });
    }
    ~TricklingPeer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

private:
    int listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::atomic<bool> stopAsked{false};

} // namespace

// A call has one deadline in all (5 s): an answer trickling in a byte every 200 ms, which
// would take 10 s, does not keep it waiting, and a stop request ends it within a moment.
TEST_F(RegistryWire, ATricklingAnswerEndsTheCallAtItsDeadlineOrAtAStopRequest) {
    for (bool stop : {false, true}) {
        TricklingPeer peer(path_, std::chrono::milliseconds(200));
        std::unique_ptr<UserClient> client;
        ASSERT_EQ(registry().open(7, 0, client), kIOReturnSuccess);
        stopAsked = false;
        corvane::setStopCheck([] { return stopAsked.load(); });
        std::thread asker;
        if (stop) {
            asker = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                stopAsked = true;
            });
        }
        const auto start = std::chrono::steady_clock::now();
        Bytes output;
        EXPECT_EQ(client->call(0, Bytes{0xFE, 0x43, 0x56}, 0, output), kIOReturnNotOpen) << stop;
        const auto took = std::chrono::steady_clock::now() - start;
        if (asker.joinable()) asker.join();
        corvane::setStopCheck(nullptr);
        EXPECT_LT(took, stop ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(6500)) << stop;
        EXPECT_GT(took, stop ? std::chrono::milliseconds(400) : std::chrono::milliseconds(4500)) << stop;
        client.reset();
        ::unlink(path_.c_str());
    }
}
