// A bridge console byte stream through the runtime's own line framing and line handler, with
// recording endpoints in place of the driver's virtual devices. Whatever the bridge prints:
// every payload that reaches a device passes the report check, a device that was reset (or
// never started) first receives a report that holds nothing, a device that is not armed holds
// nothing, and after a reset nothing is held anywhere.
//
// Input: one mode byte (bit 0 dry run, bit 1 service, bits 2-3 a pairing to request, bit 6 a
// relay client, which must get every line but the input records), then the console bytes. In each complete line "$T" stands for the current stream token and "$N" for
// the current time in microseconds, so that records can pass the stream's token and clock
// checks and reach the devices.
#include "CorvaneInput/bridge/BridgeSerialPort.h"
#include "CorvaneInput/coordination/ConsoleRelay.h"
#include "CorvaneInput/coordination/HelperStatus.h"
#include "CorvaneInput/stream/InputStreamRecord.h"
#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInput/stream/PointerFrame.h"
#include "CorvaneInputCLI/process/RuntimeError.h"
#include "CorvaneInputCLI/runtime/Runtime.h"
#include "CorvaneInputCLI/service/StatusPublisher.h"
#include "support/Property.h"
#include "support/PortRun.h"
#include "support/PtyBridge.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using namespace corvane;
using corvane::fuzz::require;
using corvane::fuzz::shown;

// What one virtual device has been told, as far as safety goes.
struct DeviceLog {
    bool holding = false;   // the last report sent holds something
    bool started = false;   // a report was sent since the last reset
    bool lastWasReset = false;
    std::int64_t sends = 0;
    std::vector<std::uint8_t> lastPayload;
};

class RecordingEndpoint : public PointerEndpoint {
public:
    RecordingEndpoint(PointerDevice device, DeviceLog& log) : device_(device), log_(log) {}

    void send(const PointerFrame& sent) override {
        require(sent.device() == device_, "a device receives only its own frames", pointerDeviceName(device_));
        const auto payload = sent.payload();
        std::optional<PointerFrame> frame;
        try {
            frame = PointerFrame::check(device_, multitouchReportId(device_), payload);
        } catch (const InputDecodeError& error) {
            corvane::fuzz::fail("only reports that pass their check reach a device",
                                std::string(pointerDeviceName(device_)) + ": " + error.what());
        }
        require(frame.has_value(), "a device receives only reports that carry a frame");
        require(log_.started || !frame->held(), "after a reset a device first receives a report that holds nothing",
                pointerDeviceName(device_));
        log_.started = true;
        log_.holding = frame->held();
        log_.lastWasReset = false;
        ++log_.sends;
        log_.lastPayload.assign(payload.begin(), payload.end());
    }

    void reset() override {
        log_.holding = false;
        log_.started = false;
        log_.lastWasReset = true;
    }

private:
    PointerDevice device_;
    DeviceLog& log_;
};

std::unique_ptr<testing::PtyBridge> bridge;
std::string stateDirectory;

void cleanUp() {
    std::string command = "rm -rf '" + stateDirectory + "'";
    if (!stateDirectory.empty()) (void)std::system(command.c_str());
}

std::string substituted(std::string_view line, std::uint32_t token) {
    std::string out;
    out.reserve(line.size() + 32);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '$' && i + 1 < line.size() && (line[i + 1] == 'T' || line[i + 1] == 'N')) {
            out += line[i + 1] == 'T' ? std::to_string(token) : std::to_string(platform::uptimeMicroseconds());
            ++i;
        } else {
            out.push_back(line[i]);
        }
    }
    return out;
}

std::optional<std::uint32_t> tokenAfter(std::string_view command, std::string_view prefix) {
    if (!command.starts_with(prefix)) return std::nullopt;
    command.remove_prefix(prefix.size());
    std::uint32_t token = 0;
    auto [end, error] = std::from_chars(command.data(), command.data() + command.size(), token);
    if (error != std::errc() || end != command.data() + command.size()) return std::nullopt;
    return token;
}

// What the runtime wrote to the bridge since the last look: only commands it may send.
void checkCommands(const Runtime& runtime, bool pairRequested) {
    for (const std::string& command : bridge->readLines()) {
        if (auto on = tokenAfter(command, "input on ")) {
            require(runtime.conversation().combined() && *on == runtime.forwarder().token(), "input is asked for under the current token only",
                    command);
        } else if (auto off = tokenAfter(command, "input off ")) {
            require(*off != 0 && *off != runtime.forwarder().token(), "input off names a token that was replaced", command);
        } else {
            require(pairRequested && command.starts_with("pair "), "the line handler sends no other command",
                    shown(command));
        }
    }
}

// A line that made a device send: it is a report record of that device, and the device got
// its payload unchanged, once.
void checkForwarded(std::string_view line, const DeviceLog& log, std::int64_t sendsBefore, PointerDevice device) {
    if (log.sends == sendsBefore) return;
    require(log.sends == sendsBefore + 1, "one line sends at most one report", shown(line));
    std::optional<InputStreamRecord> record;
    try {
        record = InputStreamRecord::parse(line);
    } catch (const InputProtocolError&) {
    }
    require(record && record->type == InputStreamRecord::Case::report &&
                record->kind == static_cast<std::uint8_t>(device),
            "only a report record of the device makes it send", shown(line));
    const auto bytes = record->bytes.view();
    require(std::equal(bytes.begin(), bytes.end(), log.lastPayload.begin(), log.lastPayload.end()),
            "a device receives the record's payload unchanged", shown(line));
}

// A relay client with its end of the socket; the relay hears of it on its first receive.
struct RelayClient {
    std::unique_ptr<ConsoleRelay> relay;
    int fd = -1;

    RelayClient() {
        relay = ConsoleRelay::create(stateDirectory + "/console.sock");
        if (!relay) corvane::fuzz::fail("the relay can be created");
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        relay->path().copy(address.sun_path, sizeof address.sun_path - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            corvane::fuzz::fail("a client can connect to the relay");
        relay->receive();
        require(relay->isConnected(), "the relay takes its client");
    }
    ~RelayClient() { ::close(fd); }

    std::string received() const {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
};

// Every console line but the input records reaches the relay client as it came.
void checkRelayed(const RelayClient* client, std::string_view line) {
    if (!client) return;
    const std::string expected = line.starts_with("EVT input") ? "" : std::string(line) + "\n";
    require(client->received() == expected, "the relay client gets every line but the input records", shown(line));
}

void checkSafe(const Runtime& runtime, const DeviceLog& trackpad, const DeviceLog& mouse) {
    require(runtime.forwarder().lane(PointerDevice::trackpad).armed || !trackpad.holding, "a trackpad that is not armed holds nothing");
    require(runtime.forwarder().lane(PointerDevice::mouse).armed || !mouse.holding, "a mouse that is not armed holds nothing");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/corvane-runtime-fuzz-XXXXXX";
    if (!mkdtemp(folder)) corvane::fuzz::fail("a state directory can be made");
    stateDirectory = folder;
    setenv("CORVANE_STATE_DIR", folder, 1);
    // The runtime's progress lines would drown libFuzzer's own; its findings go to stderr.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    std::atexit(cleanUp);
    return 0;
}

// Under the service a run publishes through its duties; these publish as the service does and
// never end the run.
class PublishingDuties : public ServiceDuties {
public:
    void running(const HelperStatus& status) override { publisher.publish(status); }
    bool consoleHeld() override { return false; }
    Standing check() override { return Standing::carryOn; }
    StatusPublisher publisher;
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const bool dryRun = mode & 1;
    static const char* const pairs[] = {nullptr, "trackpad", "mouse", "keyboard"};
    const char* pair = pairs[(mode >> 2) & 3];
    const bool service = mode & 2;
    PublishingDuties duties;
    ::unlink(HelperStatus::url().c_str());

    // A console of its own for every input: nothing of an earlier one can leak in.
    bridge = std::make_unique<testing::PtyBridge>();
    std::optional<RelayClient> client;
    if (mode & 64) client.emplace();
    DeviceLog trackpadLog, mouseLog;
    EndpointFactory endpoints{
        [&] { return std::make_unique<RecordingEndpoint>(PointerDevice::trackpad, trackpadLog); },
        [&] { return std::make_unique<RecordingEndpoint>(PointerDevice::mouse, mouseLog); }};
    testing::PortRun run(bridge->path(),
                         {.dryRun = dryRun,
                          .pair = pair ? std::optional<std::string>(pair) : std::nullopt,
                          .relay = client ? client->relay.get() : nullptr,
                          .duties = service ? &duties : nullptr},
                         endpoints);
    Runtime& runtime = *run;
    checkCommands(runtime, false);

    ConsoleLineFramer framer;
    const std::string_view console(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        framer.feed(
            console,
            [&](std::string_view raw) {
                const std::string line = substituted(raw, runtime.forwarder().token());
                const std::int64_t trackpadSends = trackpadLog.sends, mouseSends = mouseLog.sends;
                try {
                    runtime.handle(line);
                } catch (const RuntimeError&) {
                    // A capability line is passed on even when it ends the run.
                    checkRelayed(client ? &*client : nullptr, line);
                    throw;
                }
                checkRelayed(client ? &*client : nullptr, line);
                checkForwarded(line, trackpadLog, trackpadSends, PointerDevice::trackpad);
                checkForwarded(line, mouseLog, mouseSends, PointerDevice::mouse);
                checkSafe(runtime, trackpadLog, mouseLog);
                checkCommands(runtime, pair != nullptr);
            },
            [&] {
                // What the runtime does with a line it cannot read.
                runtime.conversation().lost(framer.discarding(), platform::uptimeMicroseconds());
                checkSafe(runtime, trackpadLog, mouseLog);
                checkCommands(runtime, pair != nullptr);
            });
    } catch (const RuntimeError& error) {
        require(error.state() == HelperStatus::State::otherFirmware,
                "a console line ends the run only for single-device firmware", error.what());
    }

    // The end of the run lets go of everything.
    runtime.forwarder().resetInput();
    checkCommands(runtime, pair != nullptr);
    require(!runtime.forwarder().lane(PointerDevice::trackpad).armed && !runtime.forwarder().lane(PointerDevice::mouse).armed, "a reset disarms both devices");
    require(!trackpadLog.holding && !mouseLog.holding, "after a reset nothing is held");
    require(dryRun || (trackpadLog.lastWasReset && mouseLog.lastWasReset),
            "after a reset each device's last command is the neutral reset");
    require(runtime.forwarder().sent() == trackpadLog.sends + mouseLog.sends,
            "the reports counted as sent are the reports the devices received");
    require(runtime.forwarder().reports() >= runtime.forwarder().sent(), "every report sent is also counted");
    require(!dryRun || runtime.forwarder().sent() == 0, "a dry run sends nothing");

    if (service) {
        const auto& published = duties.publisher.published();
        const auto onDisk = HelperStatus::read(HelperStatus::url());
        require(onDisk == published, "the status file holds the status last published");
        require(!published || published->state == HelperStatus::State::running,
                "the line handler publishes only the running state");
    }
    return 0;
}
