#pragma once
// The road from an input record to the driver: the session of the current stream token judges
// the record, a report's frame is checked once, and the device's lane forwards it once the
// device is armed. Any fault of the stream lets both devices go. It reads no clock and no
// descriptor: the conversation hands it records and times, and it answers with a verdict.
#include "CorvaneInput/stream/InputStreamRecord.h"
#include "CorvaneInput/stream/InputStreamSession.h"
#include "CorvaneInput/stream/PointerFrame.h"
#include "CorvaneInputCLI/runtime/BridgeCommands.h"
#include "CorvaneInputCLI/runtime/DeviceLane.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace corvane {

// What became of one record, or of the stream at a tick.
struct ForwardVerdict {
    enum class Outcome : std::uint8_t {
        refused,        // the session did not deliver the record (its rule says why)
        ready,          // a ready record was accepted
        released,       // a release record let its device go
        closed,         // the bridge closed the stream
        unknownDevice,  // a report or release of a kind that is no pointing device: ignored
        invalidReport,  // the report's frame check failed: `decodeError`
        noFrame,        // a report without a frame (ID 0x90): counted
        waiting,        // something held while the device is disarmed: counted, not sent
        forwarded,      // sent to the virtual device
        checked,        // dry run, or no virtual device: counted, not sent
        expired,        // a tick found the stream's heartbeat gone
        quiet,          // a tick with nothing to do
    };

    Outcome outcome = Outcome::quiet;
    bool reset = false;         // both devices were let go
    bool renew = false;         // the stream must be renewed (see Forwarder::renew)
    bool timeWentBack = false;  // the device's bridge time went back, so it let go first
    std::optional<InputDecodeError> decodeError = {};
};

// Draws a stream token; never 0.
using TokenSource = std::function<std::uint32_t()>;

class Forwarder {
public:
    Forwarder(DeviceEndpoints endpoints, TokenSource tokens, BridgeCommands& commands);

    // One record of the input stream; the bridge offered combined input before it.
    ForwardVerdict handle(const InputStreamRecord& record, std::uint64_t now);
    // The stream's heartbeat at the start of a loop turn.
    ForwardVerdict tick(std::uint64_t now);
    // Asks the bridge for input under the current token (again).
    void requestInput(std::uint64_t now);
    // A new token and session, "input off" for the old one and, when the bridge offered combined
    // input, "input on" for the new one. A verdict that says `renew` is acted on here, once
    // whoever watches the run has been told the verdict.
    void renew(std::uint64_t now, bool combined);
    // Both devices let go, and the interruption counted.
    void resetInput();
    // What the bridge says of a device's link: a link that drops lets the device go.
    void linked(PointerDevice device, bool connected);
    // Leaves nothing held on either virtual device; the run's last word to the driver.
    void neutralise();

    const InputStreamSession& session() const { return session_; }
    std::uint32_t token() const { return session_.token(); }
    const DeviceLane& lane(PointerDevice device) const { return device == PointerDevice::mouse ? mouse_ : trackpad_; }
    // When the last report of either device arrived, in host time.
    std::uint64_t lastReport() const { return lastReport_; }

    // Counters, for the summary lines and for tests.
    std::int64_t reports() const { return reports_; }
    std::int64_t sent() const { return sent_; }
    std::int64_t interruptions() const { return interruptions_; }

private:
    DeviceLane& laneOf(PointerDevice device) { return device == PointerDevice::mouse ? mouse_ : trackpad_; }
    ForwardVerdict report(const InputStreamRecord& record, std::uint64_t now);
    std::uint32_t drawToken(std::uint32_t other);

    TokenSource tokens_;
    BridgeCommands& commands_;
    DeviceLane trackpad_;
    DeviceLane mouse_;
    InputStreamSession session_;
    std::uint64_t lastReport_ = 0;
    std::int64_t reports_ = 0;
    std::int64_t sent_ = 0;
    std::int64_t interruptions_ = 0;
};

} // namespace corvane
