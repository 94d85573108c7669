// corvane-setup as a separate process, against a relay socket played by the test.
#include "support/ChildProcess.h"
#include "support/TemporaryStateDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::TemporaryStateDirectory;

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

} // namespace
