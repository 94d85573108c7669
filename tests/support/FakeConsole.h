#pragma once
// A bridge console without a descriptor, for runs driven in the test process: bytes given to
// it come out of the next read as the port would frame them, and every command the run sends
// is kept. Recording endpoints stand in for the virtual devices, and `ConsoleRun` puts the
// three together as the front end does.
//
//   ConsoleRun run({.dryRun = true});
//   run.console.deliverLine("EVT capabilities combined=1");
//   run->readConsole();                        // or run->handle(line), past the framing
//   EXPECT_EQ(run.console.sent().front(), "s");
#include "CorvaneInput/bridge/ConsoleLineFramer.h"
#include "CorvaneInput/bridge/ConsolePort.h"
#include "CorvaneInputCLI/runtime/Runtime.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

class FakeConsole : public ConsolePort {
public:
    explicit FakeConsole(std::string path = "/dev/cu.usbmodem-fake") : path_(std::move(path)) {}

    // What the next read hands out: raw bytes, or a line and its LF.
    void deliver(std::string_view bytes) { pending_.append(bytes); }
    void deliverLine(std::string_view line);
    // The read after the pending bytes tells this end (the bridge closed, or the read failed).
    void endWith(Standing standing) { end_ = standing; }

    // Hears each command as it is sent, the run's last words included.
    std::function<void(const std::string&)> onSent;

    // Every command sent, the run's last words included, in order.
    const std::vector<std::string>& sent() const { return sent_; }
    // The commands sent since the last call.
    std::vector<std::string> takeSent();
    // How many times `command` was sent.
    std::size_t count(std::string_view command) const;
    bool finished() const { return finished_; }

    const std::string& path() const override { return path_; }
    int fd() const override { return -1; }
    bool backlogged() const override { return false; }
    Standing read(ConsoleReader& reader, int reads) override;
    void send(std::string_view line) override;
    void flush() override {}
    void finish(std::string_view lines) override;

private:
    std::string path_;
    std::string pending_;
    Standing end_ = Standing::open;
    ConsoleLineFramer framer_;
    std::vector<std::string> sent_;
    std::size_t taken_ = 0;
    bool finished_ = false;
};

// What the recording endpoints did, in order: "trackpad send 0102...", "mouse reset".
using EndpointLog = std::vector<std::string>;
using EndpointNote = std::function<void(std::string)>;

// Tells `note` each thing done to the device called `name`.
class RecordingEndpoint : public PointerEndpoint {
public:
    RecordingEndpoint(std::string name, EndpointNote note) : name_(std::move(name)), note_(std::move(note)) {}
    void send(const PointerFrame& frame) override;
    void reset() override;

private:
    std::string name_;
    EndpointNote note_;
};

// Both devices, telling `note`; the mouse only `withMouse` (a driver may have none).
EndpointFactory recordingEndpoints(const EndpointNote& note, bool withMouse = true);
// Both devices recording into `log`.
EndpointFactory recordingEndpoints(const std::shared_ptr<EndpointLog>& log);

// A run on a fake console with recording endpoints (none in a dry run), made as the front end
// makes one. `->` reaches the runtime.
class ConsoleRun {
public:
    explicit ConsoleRun(RunSettings settings = {}, std::string path = "/dev/cu.usbmodem-fake");

    Runtime* operator->() { return &runtime_; }
    Runtime& operator*() { return runtime_; }

    std::shared_ptr<EndpointLog> endpoints = std::make_shared<EndpointLog>();
    FakeConsole console;

private:
    Runtime runtime_;
};

} // namespace corvane::testing
