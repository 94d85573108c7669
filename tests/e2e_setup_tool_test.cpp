// corvane-setup as a separate process, against a relay socket played by the test.
#include "support/ChildProcess.h"
#include "support/TemporaryStateDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <ostream>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::TemporaryStateDirectory;
using corvane::testing::writeText;

namespace {

const std::string setupProgram = CORVANE_BINARY_DIR "/tools/setup-app/corvane-setup";

// A listening socket at the state directory's "console.sock", standing in for the helper's relay.
class RelaySocket {
public:
    explicit RelaySocket(const std::string& path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0)
            throw std::runtime_error("cannot listen on " + path);
    }
    ~RelaySocket() {
        if (client_ >= 0) ::close(client_);
        ::close(listener_);
    }
    RelaySocket(const RelaySocket&) = delete;
    RelaySocket& operator=(const RelaySocket&) = delete;

    // Accepts the tool's connection and reads until `count` bytes have come or it closes.
    std::string accept(std::size_t count) {
        pollfd entry{listener_, POLLIN, 0};
        if (::poll(&entry, 1, 30000) != 1) return {};
        client_ = ::accept(listener_, nullptr, nullptr);
        std::string received;
        char buffer[256];
        while (client_ >= 0 && received.size() < count) {
            pollfd readable{client_, POLLIN, 0};
            if (::poll(&readable, 1, 30000) != 1) break;
            ssize_t n = ::read(client_, buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }

private:
    int listener_ = -1;
    int client_ = -1;
};

// A listening time beyond what poll's int milliseconds can count still means listening until stopped.
class RelayListeningTime : public ::testing::TestWithParam<const char*> {};

TEST_P(RelayListeningTime, LongerThanTheMillisecondCountListensUntilStopped) {
    TemporaryStateDirectory state;
    RelaySocket relay(state.file("console.sock"));
    ChildProcess setup(setupProgram, {"relay", "--send", "s", "--for", GetParam()});

    EXPECT_EQ(relay.accept(2), "s\n");
    setup.sendSignal(SIGTERM);
    auto status = setup.waitForExit(10s);
    EXPECT_EQ(status.code, 0) << setup.text(ChildProcess::Stream::err);
    EXPECT_TRUE(setup.lines(ChildProcess::Stream::err).empty()) << setup.text(ChildProcess::Stream::err);
}

INSTANTIATE_TEST_SUITE_P(Seconds, RelayListeningTime, ::testing::Values("2147484", "1e12", "inf"));

struct Refusal {
    std::vector<std::string> arguments;
    std::string said;  // the first line on standard error
};
void PrintTo(const Refusal& c, std::ostream* out) {
    for (const auto& argument : c.arguments) *out << argument << " ";
}

// A word the tool does not take is named, with what it takes there, before the usage; status 2.
class WrongWord : public ::testing::TestWithParam<Refusal> {};

TEST_P(WrongWord, IsNamedWithTheWordsTakenThere) {
    TemporaryStateDirectory state;
    ChildProcess setup(setupProgram, GetParam().arguments);
    auto status = setup.waitForExit(10s);
    EXPECT_EQ(status.code, 2) << setup.text(ChildProcess::Stream::err);
    const auto& err = setup.lines(ChildProcess::Stream::err);
    ASSERT_GE(err.size(), 2u) << setup.text(ChildProcess::Stream::err);
    EXPECT_EQ(err[0], GetParam().said);
    EXPECT_TRUE(err[1].starts_with("Usage: corvane-setup ")) << err[1];
    EXPECT_TRUE(setup.lines(ChildProcess::Stream::out).empty()) << setup.text(ChildProcess::Stream::out);
    // Refused before anything was done: no hold was taken or removed.
    EXPECT_TRUE(state.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Words, WrongWord,
    ::testing::Values(
        Refusal{{"frob"},
                "corvane-setup: \"frob\" is not taken here; the commands are hold, release, status and relay, or "
                "--help and --version."},
        Refusal{{"Hold"},
                "corvane-setup: \"Hold\" is not taken here; the commands are hold, release, status and relay, or "
                "--help and --version."},
        Refusal{{"hold", "--for", "2"}, "corvane-setup: \"--for\" is not taken here; hold takes only --wait SECONDS."},
        Refusal{{"hold", "--wait"}, "corvane-setup: --wait needs a number of seconds after it."},
        Refusal{{"release", "now"}, "corvane-setup: \"now\" is not taken here; release takes nothing after it."},
        Refusal{{"status", "--json"}, "corvane-setup: \"--json\" is not taken here; status takes nothing after it."},
        Refusal{{"relay", "--send", "s", "--wait", "1"},
                "corvane-setup: \"--wait\" is not taken here; relay takes --send LINE and --for SECONDS."},
        Refusal{{"relay", "--send"}, "corvane-setup: --send needs a line after it."},
        Refusal{{"--version", "x"}, "corvane-setup: \"x\" is not taken here; --version takes nothing after it."}));

// release says whose hold it removed, if any; the hold is gone afterwards whatever it was.
TEST(Release, SaysWhatItReleased) {
    TemporaryStateDirectory state;
    const std::string hold = state.file("console-hold");
    struct Case {
        std::optional<std::string> content;
        std::string said;
    };
    // This test's own process is a live process of the user's, as a setup app would be; a pid
    // beyond the kernel's largest names nobody.
    const std::vector<Case> cases = {
        {std::nullopt, "no console hold at " + hold + "; nothing to release"},
        {std::to_string(::getpid()), "released the console hold of pid " + std::to_string(::getpid()) + " at " + hold},
        {"2147483647", "released a stale console hold at " + hold + ": it named no live holder"},
    };
    for (const auto& c : cases) {
        if (c.content) writeText(hold, *c.content);
        ChildProcess setup(setupProgram, {"release"});
        auto status = setup.waitForExit(10s);
        EXPECT_EQ(status.code, 0) << setup.text(ChildProcess::Stream::err);
        EXPECT_EQ(setup.text(ChildProcess::Stream::out), c.said + "\n");
        EXPECT_FALSE(std::filesystem::exists(hold)) << c.said;
    }
}

} // namespace
