#pragma once
// What a run tells whoever watches it, at the places where it decides: every console line with
// the verdict of the part that judged it, every command sent, the stream's expiry and the
// summary times. A run without a watcher makes none of these calls.
#include "CorvaneInput/stream/InputProtocol.h"
#include "CorvaneInput/stream/PointerFrame.h"

#include <cstdint>
#include <string_view>

namespace corvane {

class ConsoleRecording;

// The verdict on one console line. Pointers refer to objects that live only for the call.
struct LineVerdict {
    enum class Outcome : std::uint8_t {
        other,             // cached and relayed only
        capability,        // combined input offered
        shown,             // a pairing or firmware line, printed
        link,              // a link line
        beforeCapability,  // an input record before combined input: ignored
        malformed,         // the record's grammar failed: `malformedRule`
        refused,           // the session did not deliver the record: its rule and detail
        ready,             // a ready record was accepted (its rule says if the sequence moved)
        released,          // a release record let its device go
        invalidReport,     // the report's frame check failed: `decodeError`
        noFrame,           // a report without a frame (ID 0x90): counted
        waiting,           // something held while the device is disarmed: counted, not sent
        forwarded,         // sent to the virtual device
        checked,           // dry run, or no virtual device: counted, not sent
    };

    Outcome outcome = Outcome::other;
    const InputStreamRecord* record = nullptr;     // the parsed record, for input lines
    const InputStreamSession* session = nullptr;   // the session that judged it, after judging
    bool reset = false;                            // the session asked to let go
    bool renew = false;                            // the session asked for a new stream
    const char* malformedRule = nullptr;
    const InputDecodeError* decodeError = nullptr;
    bool timeWentBack = false;  // the device's bridge time went back, so it let go first
    bool singleDevice = false;  // a capability line without combined input
};

class RunObserver {
public:
    virtual ~RunObserver() = default;
    // A run opened the console at `path`.
    virtual void started(std::string_view path, std::uint64_t now) = 0;
    virtual void line(std::string_view line, const LineVerdict& verdict, std::uint64_t now) = 0;
    // A console line that never became a line: too long, or not UTF-8.
    virtual void lostLine(bool overlong, std::uint64_t now) = 0;
    virtual void sent(std::string_view command, std::uint64_t now) = 0;
    // The stream went stale on the loop's clock: no ready record since `lastReady`.
    virtual void expired(std::uint64_t lastReady, std::uint64_t now) = 0;
    // Called when the run prints its periodic summary, and once at its end.
    virtual void summary(std::uint64_t now) = 0;
    // The run ended, with the error's text when it failed.
    virtual void ended(std::string_view error, std::uint64_t now) = 0;
};

// What watches one run: a trace, a recording of the console's traffic, either or neither.
struct RunWatchers {
    RunObserver* observer = nullptr;
    ConsoleRecording* recording = nullptr;
};

} // namespace corvane
