#pragma once
// What a run tells whoever watches it, at the places where it decides: every console line with
// the verdict of the part that judged it, what it read and sent, the stream's expiry and the
// summary times. A run without a watcher builds no verdict.
#include "CorvaneInput/stream/InputStreamRecord.h"
#include "CorvaneInput/stream/InputStreamSession.h"
#include "CorvaneInput/stream/PointerFrame.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane {

// The verdict on one console line, as values taken when it was judged.
struct LineVerdict {
    enum class Outcome : std::uint8_t {
        other,             // cached and relayed only
        capability,        // combined input offered
        shown,             // a pairing or firmware line, printed
        link,              // a link line
        beforeCapability,  // an input record before combined input: ignored
        malformed,         // the record's grammar failed: `malformed`
        refused,           // the session did not deliver the record: its judgement
        ready,             // a ready record was accepted (its judgement says if the sequence moved)
        released,          // a release record let its device go
        invalidReport,     // the report's frame check failed: `decodeError`
        noFrame,           // a report without a frame (ID 0x90): counted
        waiting,           // something held while the device is disarmed: counted, not sent
        forwarded,         // sent to the virtual device
        checked,           // dry run, or no virtual device: counted, not sent
    };

    // The session that judged a record, right after judging.
    struct Stream {
        std::uint32_t token = 0;
        InputStreamSession::Judgement judgement{};
        std::optional<std::int64_t> clockOffset{};

        static Stream of(const InputStreamSession& session) {
            return {session.token(), session.judgement(), session.clockOffset()};
        }
    };

    Outcome outcome = Outcome::other;
    std::optional<InputStreamRecord> record{};  // the parsed record, for input lines
    std::optional<Stream> stream{};             // with every record
    bool reset = false;                       // the session asked to let go
    bool renew = false;                       // the session asked for a new stream
    std::optional<InputProtocolError::Rule> malformed{};
    std::optional<InputDecodeError> decodeError{};
    bool timeWentBack = false;  // the device's bridge time went back, so it let go first
    bool singleDevice = false;  // a capability line without combined input
};

class RunObserver {
public:
    virtual ~RunObserver() = default;
    // A run opened the console at `path`.
    virtual void started(std::string_view path, std::uint64_t now) = 0;
    // Bytes as read from the console, in the pieces the reads gave; most watchers judge lines.
    virtual void received(std::string_view, std::uint64_t) {}
    virtual void line(std::string_view line, const LineVerdict& verdict, std::uint64_t now) = 0;
    // A console line that never became a line: too long, or not UTF-8.
    virtual void lostLine(bool overlong, std::uint64_t now) = 0;
    // A command handed to the console.
    virtual void sent(std::string_view command, std::uint64_t now) = 0;
    // The stream went stale on the loop's clock: no ready record since `lastReady`.
    virtual void expired(std::uint64_t lastReady, std::uint64_t now) = 0;
    // Called when the run prints its periodic summary, and once at its end.
    virtual void summary(std::uint64_t now) = 0;
    // The run ended, with the error's text when it failed.
    virtual void ended(std::string_view error, std::uint64_t now) = 0;
};

// What watches one run (a trace, a recording of the console's traffic, a picture, any or
// none), told everything in the order given.
class RunWatchers final : public RunObserver {
public:
    RunWatchers() = default;
    // Null watchers are left out.
    RunWatchers(std::initializer_list<RunObserver*> watchers) {
        for (RunObserver* watcher : watchers)
            if (watcher) watchers_.push_back(watcher);
    }

    bool any() const { return !watchers_.empty(); }

    void started(std::string_view path, std::uint64_t now) override {
        for (RunObserver* w : watchers_) w->started(path, now);
    }
    void received(std::string_view bytes, std::uint64_t now) override {
        for (RunObserver* w : watchers_) w->received(bytes, now);
    }
    void line(std::string_view line, const LineVerdict& verdict, std::uint64_t now) override {
        for (RunObserver* w : watchers_) w->line(line, verdict, now);
    }
    void lostLine(bool overlong, std::uint64_t now) override {
        for (RunObserver* w : watchers_) w->lostLine(overlong, now);
    }
    void sent(std::string_view command, std::uint64_t now) override {
        for (RunObserver* w : watchers_) w->sent(command, now);
    }
    void expired(std::uint64_t lastReady, std::uint64_t now) override {
        for (RunObserver* w : watchers_) w->expired(lastReady, now);
    }
    void summary(std::uint64_t now) override {
        for (RunObserver* w : watchers_) w->summary(now);
    }
    void ended(std::string_view error, std::uint64_t now) override {
        for (RunObserver* w : watchers_) w->ended(error, now);
    }

private:
    std::vector<RunObserver*> watchers_;
};

} // namespace corvane
