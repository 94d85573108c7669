// corvane-virtual-driver as a separate process, spoken to over its socket in the raw wire
// protocol: services, user-client commands, counters, status block, watchdog and faults.
#include "CorvaneInput/driver/DriverStatus.h"
#include "CorvaneInput/driver/IOKit.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using nlohmann::json;
namespace iokit = corvane::iokit;

namespace {

// Drives the virtual driver from outside and checks its answers, status block and exit codes. A
// Driver starts the program on a socket in a fresh directory and stops it when it goes out of
// scope; a Connection carries JSON lines to it and back. User clients belong to the connection
// that opened them, so tests that send commands keep one Connection, call openControl on it first
// and then use call and statusWords. Driver's own ask opens a throwaway connection, which suits
// registry lookups and the sim operations that read or change the simulation.
const std::string program = CORVANE_BINARY_DIR "/tools/virtual-driver/corvane-virtual-driver";

// One socket connection to the driver: one request line out, one answer line back.
class Connection {
public:
    // The address starts zeroed and at most one byte less than the field is copied, so sun_path
    // keeps its terminating NUL whatever the length of the path.
    explicit Connection(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to " + path);
        // With this limit a driver that stops answering makes read fail after 10 s, and readLine
        // throws instead of hanging the test run.
        timeval timeout{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    // Closing the socket also ends the user client opened on it; the test of user client ownership
    // relies on that when it resets its second connection.
    ~Connection() { ::close(fd_); }
    // A copy would close the same descriptor twice, so connections are handed around by pointer.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends the text as it stands, without adding a newline, so that a caller can put several
    // requests into one write. MSG_NOSIGNAL turns a write to a closed socket into an error return,
    // where SIGPIPE would end the whole test process. A partial write counts as a failure too.
    void send(const std::string& text) {
        if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot write to the driver");
    }
    // Returns the next line without its newline. One read may bring several answers or part of
    // one, so whatever follows the newline stays in buffer_ for the next call. End of file, an
    // error and the receive timeout all end in the same exception.
    std::string readLine() {
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("no answer from the driver");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Takes raw text, so that a test can send lines that are not JSON at all. The answer must be
    // JSON, or parse throws.
    json askLine(const std::string& line) {
        send(line + "\n");
        return json::parse(readLine());
    }
    json ask(const json& request) { return askLine(request.dump()); }

    // Opens the control's user client on this connection.
    void openControl() {
        // A failed ASSERT leaves only this function, not the test that called it. Callers
        // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on without an open
        // user client.
        auto control = ask({{"op", "match"}, {"name", "CorvaneInputControl"}});
        ASSERT_EQ(control["services"].size(), 1u) << control;
        ASSERT_EQ(ask({{"op", "open"}, {"service", control["services"][0]}, {"type", 0}})["result"], 0);
    }
    // Calls a selector of the user client opened on this connection. The input travels as hex
    // digits, two per byte, while outputSize counts bytes.
    json call(std::uint32_t selector, const std::string& hex, std::size_t outputSize = 0) {
        return ask({{"op", "call"}, {"selector", selector}, {"input", hex}, {"outputSize", outputSize}});
    }
    // Reads the status block through selector 2 and decodes it into 64-bit words. The vector's
    // length follows the answer, not the 112 bytes asked for: a block of 104 bytes gives 13 words,
    // so check the size before indexing the last ones.
    std::vector<std::uint64_t> statusWords() {
        auto answer = call(2, "", 112);
        EXPECT_EQ(answer["result"], 0) << answer;
        const std::string hex = answer["output"];
        std::vector<std::uint64_t> words(hex.size() / 16);
        // The lowest byte comes first. Byte 9, for example, is hex digits 18 and 19 and lands in
        // word 1, shifted left by 8; "4d00000000000000" decodes to 77.
        for (std::size_t byte = 0; byte < hex.size() / 2; ++byte)
            words[byte / 8] |= std::stoull(hex.substr(2 * byte, 2), nullptr, 16) << (8 * (byte % 8));
        return words;
    }

private:
    int fd_ = -1;
    // Bytes received but not yet returned by readLine.
    std::string buffer_;
};

// The tool running on a socket in a directory of its own.
class Driver {
public:
    // Returns once the driver has announced that it is listening, so a test can connect at once
    // without retrying. The socket and quiet options go in front of the caller's options.
    explicit Driver(std::vector<std::string> options = {}) {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/corvane-vdriver-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        directory = pattern;
        socket = directory + "/iokit.sock";
        options.insert(options.begin(), {"--socket", socket, "--quiet"});
        process = std::make_unique<ChildProcess>(program, options);
        if (!process->waitForStdout("virtual driver listening on " + socket))
            throw std::runtime_error("the driver did not start: " + process->text(ChildProcess::Stream::err));
    }
    // The driver is asked to stop and given up to 5 s before its directory is removed, so that it
    // can still take its own socket away first.
    ~Driver() {
        process->sendSignal(SIGTERM);
        process->waitForExit(5s);
        std::filesystem::remove_all(directory);
    }

    std::unique_ptr<Connection> connect() const { return std::make_unique<Connection>(socket); }
    // Uses a connection that lives for this one request. A user client opened here would be gone
    // with the answer, so open and call belong on a Connection that the test keeps.
    json ask(const json& request) const { return Connection(socket).ask(request); }
    // Gives the first match, or 0 when there is none; tests compare with 0 to tell that a service
    // is absent.
    std::uint64_t service(const std::string& name) const {
        auto answer = ask({{"op", "match"}, {"name", name}});
        return answer["services"].empty() ? 0 : answer["services"][0].get<std::uint64_t>();
    }
    // The answer is held in a local because the loops refer into it; iterating over a part of a
    // temporary would leave them with a dangling reference.
    bool hasMultitouch(std::uint64_t service) const {
        const json answer = ask({{"op", "descendants"}, {"service", service}});
        for (const auto& entry : answer["services"])
            for (const auto& name : entry["classes"])
                if (name == "AppleMultitouchDevice") return true;
        return false;
    }
    // Polls sim.state until `done` holds; false after 10 s.
    bool waitForState(const std::function<bool(const json&)>& done) const {
        // The deadline uses the steady clock, so a change of the system time can neither shorten
        // nor stretch the wait.
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            if (done(ask({{"op", "sim.state"}}))) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::string directory;
    std::string socket;
    // Held by pointer because the process can start only after the constructor body has made the
    // directory and put the options together.
    std::unique_ptr<ChildProcess> process;
};

constexpr std::int32_t ok = 0;
constexpr std::int32_t badArgument = iokit::kIOReturnBadArgument;

// Frame commands with one resting finger, as the self-test sends them; both count as held.
const std::string trackpadTouch = "fc435631500000000080140a1e280100";
// The byte after the three-byte prefix is the report ID, 12 for the mouse and 31 for the trackpad.
// Either selector refuses the other's ID, so the two devices need separate touch commands.
const std::string mouseTouch = "fc435612" "00000000000000000000000000" "0a2003140a050040";
// Accepted by both selectors, as it carries no report ID. It lets go of a held touch and does not
// count as a frame.
const std::string neutral = "fe4356";

// Status words per device: present, accepted, refused, undelivered, releases, last release.
enum Word { present, accepted, refused, undelivered, releases, lastRelease };
// Words 0 and 1 hold version and build, words 2 to 7 the trackpad and words 8 to 13 the mouse. The
// enum's order is the offset within a device, so it must match the block: refused on the mouse is
// word 8 + 2 = 10. On a shortened block, at() throws for a word that is not there.
std::uint64_t word(const std::vector<std::uint64_t>& words, bool mouse, Word which) {
    return words.at((mouse ? 8 : 2) + which);
}

} // namespace

TEST(VirtualDriver, PublishesTheControlAndBothDevicesWithTheirProperties) {
    Driver driver;
    const auto control = driver.service("CorvaneInputControl");
    const auto trackpad = driver.service("CorvaneVirtualTrackpad");
    const auto mouse = driver.service("CorvaneVirtualMouse");
    ASSERT_NE(control, 0u);
    EXPECT_EQ(driver.ask({{"op", "match"}, {"class", "IOUserClient"}})["services"], json::array({control}));
    // Compared as an ordered array, so the trackpad has to come before the mouse.
    EXPECT_EQ(driver.ask({{"op", "match"}, {"class", "IOHIDDevice"}})["services"], json::array({trackpad, mouse}));

    struct Expected {
        std::uint64_t service;
        const char* key;
        json value;
    };
    // A property that is not there is still a successful answer, with null as its value, and so is
    // a question about an unknown service.
    for (const auto& [service, key, value] : std::vector<Expected>{
             {trackpad, "SerialNumber", "Corvane-DriverKit-Trackpad"},
             {trackpad, "VendorID", 1452},
             {trackpad, "ProductID", 804},
             {mouse, "SerialNumber", "Corvane-DriverKit-Mouse"},
             {mouse, "VendorID", 1452},
             {mouse, "ProductID", 803},
             {mouse, "NoSuchKey", nullptr},
             {123, "VendorID", nullptr},  // unknown service
         }) {
        auto answer = driver.ask({{"op", "property"}, {"service", service}, {"key", key}});
        EXPECT_EQ(answer, json({{"result", 0}, {"value", value}})) << key;
    }
    // Finding nothing is a success with an empty list, not an error code.
    EXPECT_EQ(driver.ask({{"op", "match"}, {"name", "Nothing"}}), json({{"result", 0}, {"services", json::array()}}));
}

TEST(VirtualDriver, MultitouchAttachesBelowEachDeviceOnlyAfterTheDelay) {
    // The delay has to outlast the start of the driver and the checks below that still expect no
    // multitouch; a short one would make them depend on the machine's speed.
    Driver driver({"--multitouch-delay", "1500"});
    const auto trackpad = driver.service("CorvaneVirtualTrackpad");
    const auto mouse = driver.service("CorvaneVirtualMouse");
    EXPECT_FALSE(driver.hasMultitouch(trackpad));
    EXPECT_FALSE(driver.hasMultitouch(mouse));
    ASSERT_TRUE(driver.waitForState([](const json& state) { return state["trackpad"]["multitouch"] == true; }));
    EXPECT_TRUE(driver.hasMultitouch(trackpad));
    EXPECT_TRUE(driver.hasMultitouch(mouse));
    // The control is no pointing device, so nothing attaches below it even after the delay.
    EXPECT_EQ(driver.ask({{"op", "descendants"}, {"service", driver.service("CorvaneInputControl")}})["services"],
              json::array());
}

TEST(VirtualDriver, CountsEachCommandAsAcceptedOrRefusedOnItsOwnDevice) {
    struct Case {
        std::uint32_t selector;
        std::string input;
        Word counter;
    };
    // All rows run in turn on one driver, so touches and counts carry over from row to row. That
    // is why the expected values come from a reading just before the command and not from fixed
    // numbers.
    const std::vector<Case> cases = {
        {0, neutral, accepted},
        {0, trackpadTouch, accepted},
        {0, "fc435631010000", accepted},                               // header only, button down
        {1, neutral, accepted},
        {1, "fc43561200010002000000", accepted},                       // plain 7-byte report
        {1, mouseTouch, accepted},
        {0, "", refused},
        {0, "fe43", refused},
        {0, "fe435600", refused},                                      // neutral with a byte too many
        {0, "fd435631000000", refused},                                // not a command
        {0, "fc435612000000", refused},                                // the mouse's report ID
        {0, "fc4356310000", refused},                                  // payload too short
        {0, "fc435631000000" "000000000000000013" "000000000000000003", refused},  // contact 3 twice
        {1, "fc43561200", refused},
        {1, "fc4356310000000000000000", refused},                      // the trackpad's report ID
        {1, "fc435612" "000000000000000000000000000000", refused},     // 15 bytes: no valid length
    };
    // Touches stay down here; a watchdog release would change the counters under comparison.
    Driver driver({"--watchdog", "off"});
    auto connection = driver.connect();
    ASSERT_NO_FATAL_FAILURE(connection->openControl());
    for (const auto& [selector, input, counter] : cases) {
        const auto before = connection->statusWords();
        auto answer = connection->call(selector, input);
        EXPECT_EQ(answer["result"], counter == accepted ? ok : badArgument) << input;
        // Comparing the whole block shows more than the one counter: the other device, the
        // releases and the undelivered count must stay as they were, and reading the status must
        // count as nothing. A refused command on selector 1 may raise word 8 + 2 = 10 and no
        // other.
        auto expected = before;
        ++expected.at((selector == 1 ? 8 : 2) + counter);
        EXPECT_EQ(connection->statusWords(), expected) << input;
    }
}

TEST(VirtualDriver, StatusBlockIsFourteenLittleEndianWordsWithTheBuild) {
    Driver driver({"--build", "77"});
    auto connection = driver.connect();
    ASSERT_NO_FATAL_FAILURE(connection->openControl());
    auto answer = connection->call(2, "", 112);
    const std::string expected = "0100000000000000" "4d00000000000000"                 // version 1, build 77
                                 "0100000000000000" + std::string(5 * 16, '0') +       // trackpad present
                                 "0100000000000000" + std::string(5 * 16, '0');        // mouse present
    EXPECT_EQ(answer, json({{"result", 0}, {"output", expected}}));
    // One byte too little room, input where none is taken, and an unknown selector are each
    // refused with the same code.
    EXPECT_EQ(connection->call(2, "", 111)["result"], badArgument);
    EXPECT_EQ(connection->call(2, "00", 112)["result"], badArgument);
    EXPECT_EQ(connection->call(3, "", 112)["result"], badArgument);
}

TEST(VirtualDriver, StatusLayoutFaultsChangeTheBlock) {
    struct Case {
        std::vector<std::string> options;
        std::size_t bytes;
        std::uint64_t version;
        std::uint64_t mousePresent;
    };
    // The request stays at 112 bytes in every row, so the second row shows a driver answering with
    // less than was asked for: 104 bytes, or 13 words. Without a mouse the block keeps its full
    // size and only the mouse's present word turns 0.
    for (const auto& [options, bytes, version, mousePresent] : std::vector<Case>{
             {{"--status-version", "2"}, 112, 2, 1},
             {{"--status-size", "104"}, 104, 1, 1},
             {{"--no-mouse"}, 112, 1, 0},
         }) {
        Driver driver(options);
        auto connection = driver.connect();
        ASSERT_NO_FATAL_FAILURE(connection->openControl());
        const auto words = connection->statusWords();
        // Stops the test on a wrong size, before words[8] could reach past the end.
        ASSERT_EQ(words.size() * 8, bytes) << options[0];
        EXPECT_EQ(words[0], version) << options[0];
        EXPECT_EQ(words[8], mousePresent) << options[0];
    }
}

TEST(VirtualDriver, WithoutTheMouseThereIsNoMouseServiceAndSelectorOneIsUnsupported) {
    Driver driver({"--no-mouse"});
    EXPECT_EQ(driver.service("CorvaneVirtualMouse"), 0u);
    auto connection = driver.connect();
    ASSERT_NO_FATAL_FAILURE(connection->openControl());
    // The command itself is valid, so the code tells of the missing device and not of a bad
    // argument.
    EXPECT_EQ(connection->call(1, neutral)["result"], iokit::kIOReturnUnsupported);
    EXPECT_EQ(connection->call(0, neutral)["result"], ok);
}

// Every row runs its own driver, all at once, so the second of silence is waited only once.
TEST(VirtualDriver, WatchdogReleasesAnAbandonedTouchOnceAfterSilence) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::uint32_t selector;
        std::vector<std::string> commands;
        std::uint64_t releases;
        bool heldAfter;
    };
    // The third row's second command is a frame in which the finger no longer counts as held, so
    // silence after it has nothing to release. The fourth reaches the same end through the neutral
    // command.
    const std::vector<Case> cases = {
        {"trackpad touch", {}, 0, {trackpadTouch, trackpadTouch, trackpadTouch}, 1, false},
        {"mouse touch", {}, 1, {mouseTouch, mouseTouch}, 1, false},
        {"nothing held", {}, 0, {trackpadTouch, "fc435631500000000080140000000001"}, 0, false},
        {"lifted by neutral", {}, 1, {mouseTouch, neutral}, 0, false},
        {"watchdog off", {"--watchdog", "off"}, 0, {trackpadTouch}, 0, true},
        {"watchdog twice", {"--watchdog", "twice"}, 0, {trackpadTouch}, 2, false},
    };
    std::vector<std::unique_ptr<Driver>> drivers;
    // Declared after the drivers and so destroyed before them: the sockets close while their
    // drivers still run.
    std::vector<std::unique_ptr<Connection>> connections;
    for (const auto& row : cases) {
        drivers.push_back(std::make_unique<Driver>(row.options));
        connections.push_back(drivers.back()->connect());
        ASSERT_NO_FATAL_FAILURE(connections.back()->openControl());
    }
    // Commands go out only when every driver is up. Sent in the loop above, the first rows would
    // sit in silence while later drivers start, and a release could fall between two commands of a
    // row.
    for (std::size_t i = 0; i < cases.size(); ++i)
        for (const auto& command : cases[i].commands)
            ASSERT_EQ(connections[i]->call(cases[i].selector, command)["result"], ok) << cases[i].what;
    // Longer than the 750 allowed for a release below, which leaves time for an unwanted second
    // one to show up.
    std::this_thread::sleep_for(1200ms);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& row = cases[i];
        const bool mouse = row.selector == 1;
        const auto words = connections[i]->statusWords();
        EXPECT_EQ(word(words, mouse, releases), row.releases) << row.what;
        // A release by the watchdog must not be counted as an accepted command, so this stays at
        // the number of commands sent.
        EXPECT_EQ(word(words, mouse, accepted), row.commands.size()) << row.what;
        // Rows without a release have no value to check here, and the row with two is left out of
        // the range check.
        if (row.releases == 1) {
            EXPECT_GE(word(words, mouse, lastRelease), 500u) << row.what;
            EXPECT_LE(word(words, mouse, lastRelease), 750u) << row.what;
        }
        // The device that was not touched must show no release.
        EXPECT_EQ(word(words, !mouse, releases), 0u) << row.what;
        const auto state = drivers[i]->ask({{"op", "sim.state"}});
        EXPECT_EQ(state[mouse ? "mouse" : "trackpad"]["held"], row.heldAfter) << row.what;
    }
}

TEST(VirtualDriver, RefusedOpensAnswerTheGivenCode) {
    // The option takes a constant's name, a hexadecimal number or a signed decimal one. The last
    // is the same 32 bits read as a signed number: 0xe00002bc - 2^32 = -536870212.
    for (const auto& [option, code] : std::vector<std::pair<std::string, std::int32_t>>{
             {"kIOReturnNotPermitted", iokit::kIOReturnNotPermitted},
             {"kIOReturnNotPrivileged", iokit::kIOReturnNotPrivileged},
             {"0xe00002d5", iokit::kIOReturnBusy},
             {"-536870212", iokit::kIOReturnError},
         }) {
        Driver driver({"--fault-open", option});
        auto connection = driver.connect();
        auto control = driver.service("CorvaneInputControl");
        EXPECT_EQ(connection->ask({{"op", "open"}, {"service", control}, {"type", 0}})["result"], code) << option;
        // A refused open leaves no user client behind, so a later call fails as not open and not
        // with the injected code.
        EXPECT_EQ(connection->call(2, "", 112)["result"], iokit::kIOReturnNotOpen) << option;
    }
}

TEST(VirtualDriver, UserClientBelongsToItsConnectionAndOnlyTheControlOpens) {
    Driver driver;
    auto first = driver.connect();
    auto second = driver.connect();
    const auto control = driver.service("CorvaneInputControl");
    // Type 0 is the one the control accepts, so it is the default; the check with type 1 shows
    // another being refused.
    auto open = [&](Connection& connection, json service, json type = 0) {
        return connection.ask({{"op", "open"}, {"service", service}, {"type", type}})["result"].get<std::int32_t>();
    };
    EXPECT_EQ(first->call(0, neutral)["result"], iokit::kIOReturnNotOpen);
    // The refused opens come before the successful one, since an open on a connection that already
    // has a user client answers busy. The trackpad exists but cannot be opened, while 42 names no
    // service, hence the different codes.
    EXPECT_EQ(open(*first, driver.service("CorvaneVirtualTrackpad")), iokit::kIOReturnUnsupported);
    EXPECT_EQ(open(*first, 42), iokit::kIOReturnNotFound);
    EXPECT_EQ(open(*first, control, 1), badArgument);
    EXPECT_EQ(open(*first, control), ok);
    EXPECT_EQ(open(*first, control), iokit::kIOReturnBusy);
    EXPECT_EQ(open(*second, control), ok);
    // One client for each of the two connections; the connection that asks this question has none
    // and is not counted.
    EXPECT_EQ(driver.ask({{"op", "sim.state"}})["openClients"], 2);

    EXPECT_EQ(first->ask({{"op", "close"}})["result"], ok);
    EXPECT_EQ(first->call(0, neutral)["result"], iokit::kIOReturnNotOpen);
    EXPECT_EQ(second->call(0, neutral)["result"], ok);
    second.reset();  // closing the socket closes its user client
    // The driver learns of the closed socket in its own time, so the count is polled. It falls to
    // 0 because the first connection's client was closed above.
    EXPECT_TRUE(driver.waitForState([](const json& state) { return state["openClients"] == 0; }));
}

TEST(VirtualDriver, FailingCallsStartAfterTheGivenCountAndStopAfterTheGivenTimes) {
    Driver driver;
    auto connection = driver.connect();
    ASSERT_NO_FATAL_FAILURE(connection->openControl());
    // Two calls pass, one fails, and the fault is then used up: calls 1 and 2 succeed, call 3
    // fails and call 4 succeeds again. That leaves three accepted commands out of four.
    auto fault = connection->ask({{"op", "sim.fault"},
                                  {"call", {{"selector", 1}, {"result", "kIOReturnError"}, {"after", 2}, {"times", 1}}}});
    ASSERT_EQ(fault["result"], ok) << fault;
    std::vector<std::int32_t> results;
    for (int i = 0; i < 4; ++i) results.push_back(connection->call(1, neutral)["result"]);
    EXPECT_EQ(results, (std::vector<std::int32_t>{ok, ok, iokit::kIOReturnError, ok}));
    const auto words = connection->statusWords();
    EXPECT_EQ(word(words, true, accepted), 3u);  // the failed call never reached the device
    EXPECT_EQ(word(words, true, refused), 0u);
}

TEST(VirtualDriver, FaultsShapeWhatIsPublished) {
    // The mouse gets the product ID that the trackpad normally has, 804 instead of 803.
    Driver driver({"--multitouch-delay", "0", "--no-multitouch", "trackpad", "--mouse-ids", "1452:804"});
    // Waits for the mouse, as the trackpad is the one that never gets its multitouch here.
    ASSERT_TRUE(driver.waitForState([](const json& state) { return state["mouse"]["multitouch"] == true; }));
    // Both were due at the same moment, so the trackpad would have it by now.
    EXPECT_FALSE(driver.hasMultitouch(driver.service("CorvaneVirtualTrackpad")));
    EXPECT_EQ(driver.ask({{"op", "property"}, {"service", driver.service("CorvaneVirtualMouse")}, {"key", "ProductID"}})["value"],
              804);

    // Taking the driver away and back restarts it with new services.
    const auto before = driver.service("CorvaneVirtualTrackpad");
    // Opened before the driver is taken away, to show that the connection goes on answering while
    // its user client is lost.
    auto connection = driver.connect();
    ASSERT_NO_FATAL_FAILURE(connection->openControl());
    ASSERT_EQ(driver.ask({{"op", "sim.fault"}, {"driver", false}})["result"], ok);
    EXPECT_EQ(driver.ask({{"op", "match"}, {"class", "IOHIDDevice"}})["services"], json::array());
    EXPECT_EQ(connection->call(2, "", 112)["result"], iokit::kIOReturnNotOpen);
    ASSERT_EQ(driver.ask({{"op", "sim.fault"}, {"driver", true}})["result"], ok);
    const auto after = driver.service("CorvaneVirtualTrackpad");
    EXPECT_NE(after, 0u);
    // Services that come back have new numbers, so an ID remembered from before must not be used
    // again.
    EXPECT_NE(after, before);

    // From here on a match answers with a code and no services, and Driver::service would return
    // 0. The trackpad's ID therefore had to be looked up before this fault.
    ASSERT_EQ(driver.ask({{"op", "sim.fault"}, {"match", "kIOReturnNotFound"}, {"descendants", "kIOReturnError"}})["result"], ok);
    EXPECT_EQ(driver.ask({{"op", "match"}, {"name", "CorvaneInputControl"}}), json({{"result", iokit::kIOReturnNotFound}}));
    EXPECT_EQ(driver.ask({{"op", "descendants"}, {"service", after}}), json({{"result", iokit::kIOReturnError}}));
}

TEST(VirtualDriver, UndeliveredFramesAreAcceptedButNeverReachThePointer) {
    Driver driver({"--undelivered"});
    auto connection = driver.connect();
    ASSERT_NO_FATAL_FAILURE(connection->openControl());
    ASSERT_EQ(connection->call(0, neutral)["result"], ok);
    ASSERT_EQ(connection->call(0, trackpadTouch)["result"], ok);
    const auto words = connection->statusWords();
    EXPECT_EQ(word(words, false, accepted), 2u);
    EXPECT_EQ(word(words, false, undelivered), 1u);  // the neutral command is no frame
    // The counters in the block and the simulated device must agree: the frame was accepted, yet
    // the trackpad never saw it.
    EXPECT_EQ(driver.ask({{"op", "sim.state"}})["trackpad"]["frames"], 0);
}

TEST(VirtualDriver, BadRequestsAreRefusedAndChangeNothing) {
    // A watchdog release during the loop would change the state that is compared at the end.
    Driver driver({"--watchdog", "off"});
    auto connection = driver.connect();
    ASSERT_NO_FATAL_FAILURE(connection->openControl());
    // Leaves a held touch and a count behind, so that there is something a bad request could
    // disturb. The open user client matters as well: without it the malformed calls would fail as
    // not open instead of for their arguments.
    ASSERT_EQ(connection->call(0, trackpadTouch)["result"], ok);
    const auto before = connection->ask({{"op", "sim.state"}});
    for (const std::string line : {
             "not json",
             "[1,2]",
             "{}",
             R"({"op":"match"})",
             R"({"op":"match","name":"A","class":"B"})",
             R"({"op":"match","name":7})",
             R"({"op":"property","service":"x","key":"VendorID"})",
             R"({"op":"search","service":-1,"key":"VendorID"})",
             R"({"op":"descendants"})",
             R"({"op":"open","type":0})",
             R"({"op":"call","input":"fe4356"})",
             R"({"op":"call","selector":0,"input":"fe435"})",
             R"({"op":"call","selector":0,"input":"zz4356"})",
             R"({"op":"call","selector":0,"input":"fe4356","outputSize":-1})",
             R"({"op":"sim.fault","watchdog":"sometimes"})",
             R"({"op":"sim.fault","undelivered":true,"nonsense":1})",
             R"({"op":"sim.addSerial","vendor":1})",
             R"({"op":"sim.removeSerial"})",
             R"({"op":"unplug"})",
         }) {
        // All lines go over the same connection, so this also shows that a bad request does not
        // end it. A request with one good and one unknown key is refused as a whole.
        auto answer = connection->askLine(line);
        EXPECT_EQ(answer["result"], badArgument) << line;
    }
    EXPECT_EQ(connection->ask({{"op", "sim.state"}}), before);
}

TEST(VirtualDriver, AnswersPipelinedRequestsInOrder) {
    Driver driver;
    auto connection = driver.connect();
    // Three requests in a single write. The broken one in the middle must take up its own place
    // among the answers, or the third answer would be read as the second.
    connection->send(R"({"op":"match","name":"CorvaneVirtualMouse"})" "\n" "bad\n"
                     R"({"op":"match","name":"CorvaneVirtualTrackpad"})" "\n");
    EXPECT_EQ(json::parse(connection->readLine())["services"][0], driver.service("CorvaneVirtualMouse"));
    EXPECT_EQ(json::parse(connection->readLine())["result"], badArgument);
    EXPECT_EQ(json::parse(connection->readLine())["services"][0], driver.service("CorvaneVirtualTrackpad"));
}

TEST(VirtualDriver, SerialPortsSitBelowAUsbDeviceAndComeAndGo) {
    // The first port names no IDs and gets vendor 1452 and product 801; the second sets its own,
    // with the vendor in hexadecimal. Services are listed in the order of the options.
    Driver driver({"--serial", "/dev/ttyBRIDGE0", "--serial", "/tmp/other:0x1234:7"});
    auto serials = driver.ask({{"op", "match"}, {"class", "IOSerialBSDClient"}})["services"];
    ASSERT_EQ(serials.size(), 2u);
    struct Expected {
        const char* path;
        int vendor;
        int product;
    };
    const Expected expected[] = {{"/dev/ttyBRIDGE0", 1452, 801}, {"/tmp/other", 0x1234, 7}};
    for (std::size_t i = 0; i < 2; ++i) {
        // The operation is a parameter because the two differ in reach: "property" looks at the
        // service alone, "search" finds the value on the USB device above it as well.
        auto property = [&](const char* op, const char* key) {
            return driver.ask({{"op", op}, {"service", serials[i]}, {"key", key}})["value"];
        };
        EXPECT_EQ(property("property", "IOCalloutDevice"), expected[i].path);
        EXPECT_EQ(property("property", "idVendor"), nullptr);  // the parent's, not its own
        EXPECT_EQ(property("search", "idVendor"), expected[i].vendor);
        EXPECT_EQ(property("search", "idProduct"), expected[i].product);
    }

    // A port added at run time gets the same default IDs as one from the command line. The answer
    // carries its service ID, which is needed to look it up or remove it.
    auto added = driver.ask({{"op", "sim.addSerial"}, {"path", "/dev/pts/77"}});
    ASSERT_EQ(added["result"], ok) << added;
    EXPECT_EQ(driver.ask({{"op", "search"}, {"service", added["id"]}, {"key", "idProduct"}})["value"], 801);
    EXPECT_EQ(driver.ask({{"op", "match"}, {"class", "IOSerialBSDClient"}})["services"].size(), 3u);
    EXPECT_EQ(driver.ask({{"op", "sim.removeSerial"}, {"id", serials[0]}})["result"], ok);
    EXPECT_EQ(driver.ask({{"op", "sim.removeSerial"}, {"id", serials[0]}})["result"], iokit::kIOReturnNotFound);
    // The remaining port keeps its ID and place, and the added one follows it.
    EXPECT_EQ(driver.ask({{"op", "match"}, {"class", "IOSerialBSDClient"}})["services"],
              json::array({serials[1], added["id"]}));
    // A removed service answers like one that never existed: success with a null value.
    EXPECT_EQ(driver.ask({{"op", "property"}, {"service", serials[0]}, {"key", "IOCalloutDevice"}})["value"], nullptr);
}

TEST(VirtualDriver, PointerFollowsTheTrackpadContactAndTheMouseMotion) {
    // The contact has to stay down between the two reports, and a watchdog release could end it on
    // a slow machine.
    Driver driver({"--watchdog", "off"});
    auto connection = driver.connect();
    ASSERT_NO_FATAL_FAILURE(connection->openControl());
    auto pointer = [&] { return driver.ask({{"op", "sim.state"}})["pointer"]; };
    // Movement is measured from wherever the pointer starts, so the test does not depend on its
    // first position.
    const auto start = pointer();
    // Contact 1 touching at x 100, y 0, then at x 130, y 20 (y sits in bits 13-25).
    ASSERT_EQ(connection->call(0, "fc435631000000" "6400000001000000" "01")["result"], ok);
    // The first four contact bytes, lowest first, are 0x00028082: the low 13 bits give x 130, and
    // 0x28082 >> 13 gives y 20. The first touch only sets the reference, so the pointer moves by
    // 130 - 100 = 30 and 20 - 0 = 20.
    ASSERT_EQ(connection->call(0, "fc435631000000" "8280020001000000" "01")["result"], ok);
    EXPECT_EQ(pointer(), json({{"x", start["x"].get<int>() + 30}, {"y", start["y"].get<int>() + 20}}));
    EXPECT_EQ(driver.ask({{"op", "sim.state"}})["trackpad"]["held"], true);
    EXPECT_EQ(driver.ask({{"op", "sim.state"}})["trackpad"]["frames"], 2);

    // The mouse moves by its signed deltas: x -5, y +7.
    ASSERT_EQ(connection->call(1, "fc43561200fbff07000000")["result"], ok);
    // The bytes fb ff are 0xfffb, or -5 as a signed 16-bit number, and 07 00 is 7. Added to the
    // trackpad's movement this makes 30 - 5 = 25 and 20 + 7 = 27.
    EXPECT_EQ(pointer(), json({{"x", start["x"].get<int>() + 25}, {"y", start["y"].get<int>() + 27}}));
}

TEST(VirtualDriver, ResetRestoresTheStartingFaultsAndClearsTheCounters) {
    // The values differ from what the driver uses by itself, which tells a return to the starting
    // options from a return to built-in defaults.
    Driver driver({"--build", "9", "--status-size", "104"});
    auto connection = driver.connect();
    ASSERT_NO_FATAL_FAILURE(connection->openControl());
    ASSERT_EQ(connection->call(0, trackpadTouch)["result"], ok);
    ASSERT_EQ(connection->ask({{"op", "sim.fault"}, {"statusSize", 112}, {"statusVersion", 3}})["result"], ok);
    EXPECT_EQ(connection->statusWords()[0], 3u);
    ASSERT_EQ(connection->ask({{"op", "sim.reset"}})["result"], ok);
    // The call succeeds without a new open, so the user client outlives the reset. The block is
    // back to 104 bytes: two words, six for the trackpad and five for the mouse make 13 words,
    // with the accepted touch no longer counted.
    auto answer = connection->call(2, "", 112);
    EXPECT_EQ(answer["output"], "0100000000000000" "0900000000000000" "0100000000000000" + std::string(5 * 16, '0') +
                                    "0100000000000000" + std::string(4 * 16, '0'));
    EXPECT_EQ(connection->ask({{"op", "sim.state"}})["trackpad"]["held"], false);
}

TEST(VirtualDriver, QueryModePrintsTheAnswerAndTellsByItsExitStatus) {
    Driver driver;
    struct Case {
        std::string request;
        int exitCode;
    };
    // A refused request still prints its answer; only the exit status tells the two apart. Status
    // 1 is kept for a driver that cannot be reached, as the absent socket below shows.
    for (const auto& [request, exitCode] : std::vector<Case>{
             {R"({"op":"sim.state"})", 0},
             {R"({"op":"unplug"})", 2},
         }) {
        ChildProcess query(program, {"--socket", driver.socket, "--query", request});
        auto status = query.waitForExit();
        EXPECT_EQ(status.code, exitCode) << request;
        const auto& lines = query.lines(ChildProcess::Stream::out);
        // Must be an ASSERT, since lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u) << request;
        EXPECT_TRUE(json::parse(lines[0]).contains("result")) << lines[0];
    }
    ChildProcess nobody(program, {"--socket", driver.directory + "/absent.sock", "--query", R"({"op":"sim.state"})"});
    EXPECT_EQ(nobody.waitForExit().code, 1);
}

TEST(VirtualDriver, SocketIsPrivateAndRemovedOnSigterm) {
    Driver driver;
    struct stat info {};
    ASSERT_EQ(::stat(driver.socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // None of the permission bits for group and others may be set.
    EXPECT_EQ(info.st_mode & 077, 0u);
    driver.process->sendSignal(SIGTERM);
    EXPECT_EQ(driver.process->waitForExit().code, 0);
    // Checked while the Driver object still exists; its destructor removes the whole directory and
    // would hide a socket left behind.
    EXPECT_FALSE(std::filesystem::exists(driver.socket));
}

TEST(VirtualDriver, SecondServerOnALiveSocketRefusesToStart) {
    Driver driver;
    ChildProcess second(program, {"--socket", driver.socket});
    EXPECT_EQ(second.waitForExit().code, 1);
    // The first driver must still be reachable under the same path, so the second may not have
    // replaced the socket file before giving up.
    EXPECT_EQ(driver.ask({{"op", "sim.state"}})["result"], ok);
}

// The helper's IOKit unit, on the Linux stand-in of IOKit, against the real server.
TEST(VirtualDriver, ServesTheHelpersIOKitUnit) {
    Driver driver({"--build", "5"});
    // Set before this test's first use of the registry, and unset at the end so that later tests
    // in this process are not pointed at a driver that is gone.
    setenv("CORVANE_IOKIT_SOCKET", driver.socket.c_str(), 1);
    auto& registry = iokit::registry();
    std::vector<iokit::ServiceId> services;
    ASSERT_EQ(registry.matchName("CorvaneVirtualTrackpad", services), iokit::kIOReturnSuccess);
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(registry.property(services[0], "ProductID"), iokit::Property(std::int64_t{804}));

    const auto status = corvane::DriverStatus::read();
    EXPECT_EQ(status.build, 5u);
    EXPECT_TRUE(status.trackpad.present);
    EXPECT_TRUE(status.mouse.present);
    // An empty result means success. The argument false picks the trackpad, as the count read back
    // next shows: the one neutral command is its first accepted one.
    EXPECT_TRUE(corvane::DriverCheck::neutral(false).empty());
    EXPECT_EQ(corvane::DriverStatus::read().trackpad.accepted, 1u);
    unsetenv("CORVANE_IOKIT_SOCKET");
}
