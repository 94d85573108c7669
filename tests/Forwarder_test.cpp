// The forwarder and the loop's ends, in-process: recording endpoints stand in for the virtual
// devices, and a pipe plays a console that hangs up.
#include "CorvaneInput/driver/NativeDeviceError.h"
#include "CorvaneInput/bridge/ConsoleLineFramer.h"
#include "CorvaneInput/bridge/ConsolePort.h"
#include "CorvaneInputCLI/runtime/Forwarder.h"
#include "CorvaneInputCLI/runtime/Runtime.h"
#include "support/CapturedOutput.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace corvane;

namespace {

using Log = std::vector<std::string>;

// Logs "reset trackpad" and "send mouse"; a reset may be made to fail as a gone driver's does.
class LoggingEndpoint : public PointerEndpoint {
public:
    LoggingEndpoint(std::string name, Log& log, bool resetFails = false)
        : name_(std::move(name)), log_(log), resetFails_(resetFails) {}
    void send(const PointerFrame&) override { log_.push_back("send " + name_); }
    void reset() override {
        log_.push_back("reset " + name_);
        if (resetFails_) throw NativeDeviceError::io("Driver command 0xfc for the " + name_, -1);
    }

private:
    std::string name_;
    Log& log_;
    bool resetFails_;
};

struct NoCommands : BridgeCommands {
    void send(std::string_view command) override { sent.emplace_back(command); }
    std::vector<std::string> sent;
};

// A driver that refuses the trackpad's last neutral frame must not keep the mouse from its own.
TEST(Forwarder, NeutralisingTriesEveryDeviceAndTellsTheFirstFailure) {
    Log log;
    NoCommands commands;
    DeviceEndpoints endpoints{std::make_unique<LoggingEndpoint>("trackpad", log, true),
                              std::make_unique<LoggingEndpoint>("mouse", log)};
    Forwarder forwarder(std::move(endpoints), [] { return 7u; }, commands);
    try {
        forwarder.neutralise();
        FAIL() << "the trackpad's failure was not told";
    } catch (const NativeDeviceError& error) {
        EXPECT_EQ(error.operation(), "Driver command 0xfc for the trackpad");
    }
    EXPECT_EQ(log, (Log{"reset trackpad", "reset mouse"}));
}

// A console on the read end of a pipe: closing the write end is the bridge hanging up.
class PipeConsole : public ConsolePort {
public:
    PipeConsole() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
        fd_ = fds[0];
        bridge_ = fds[1];
    }
    ~PipeConsole() override {
        close(fd_);
        if (bridge_ >= 0) close(bridge_);
    }
    void say(const std::string& bytes) { ASSERT_EQ(write(bridge_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void hangUp() {
        close(bridge_);
        bridge_ = -1;
    }

    const std::string& path() const override { return path_; }
    int fd() const override { return fd_; }
    bool backlogged() const override { return false; }
    Standing read(ConsoleReader& reader, int reads) override {
        char buffer[512];
        for (int done = 0; done < reads; ++done) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n == 0) return Standing::closed;
            if (n < 0) return errno == EAGAIN ? Standing::open : Standing::failed;
            framer_.feed(std::string_view(buffer, std::size_t(n)), [&](std::string_view line) { reader.line(line); },
                         [&] { reader.lost(false); });
        }
        return Standing::open;
    }
    void send(std::string_view line) override { sent.emplace_back(line); }
    void flush() override {}
    void finish(std::string_view lines) override { sent.emplace_back(lines); }

    std::vector<std::string> sent;

private:
    std::string path_ = "pipe";
    int fd_ = -1;
    int bridge_ = -1;
    ConsoleLineFramer framer_;
};

// What the bridge said just before it hung up is handled before the run ends on the hang-up.
TEST(RuntimeLoop, LinesReadBeforeTheConsoleEndsAreHandled) {
    PipeConsole console;
    Runtime runtime(console, {}, {.dryRun = true});
    console.say("EVT capabilities combined=1\nEVT firmware image=combined-input version=9.9\n");
    console.hangUp();
    std::string ended;
    std::vector<std::string> printed;
    {
        corvane::testing::CapturedOutput output;
        try {
            (void)runtime.run();
        } catch (const std::exception& error) {
            ended = error.what();
        }
        printed = output.outLines();
    }
    EXPECT_EQ(ended, "Pico console disconnected.");
    EXPECT_TRUE(runtime.conversation().combined());
    EXPECT_NE(std::find(printed.begin(), printed.end(), "EVT firmware image=combined-input version=9.9"), printed.end())
        << "the firmware line read with the hang-up was lost";
}

} // namespace
