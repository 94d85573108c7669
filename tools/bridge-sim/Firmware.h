#pragma once
// The combined-input firmware as the helper sees it over the console: status lines, the input
// stream for one token at a time, the pairing dialogue, and the faults the user asked for.
#include "Gestures.h"
#include "Options.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace corvane::bridgesim {

// The token of an "input on T" command as the firmware reads it, the one command that starts
// (or restarts) a stream; none for any other line or a token the firmware refuses.
std::optional<std::uint32_t> inputOnToken(const std::string& line);

class Firmware {
public:
    static constexpr std::uint64_t readyInterval = 100000;  // µs; the helper gives up after 750 ms
    static constexpr std::uint64_t gestureGap = 400000;     // µs of stillness between gestures
    static constexpr std::uint64_t bondingTime = 300000;    // µs from "y" to the end of a pairing
    static constexpr std::uint64_t stallTime = 1000000;
    static constexpr std::uint64_t clockJump = 1000000;
    static constexpr std::uint64_t latencyTime = 3000000;
    static constexpr std::uint64_t extraLatency = 40000;
    static constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

    // Queues one line (without terminator); false when the console dropped it.
    using Emit = std::function<bool(const std::string&)>;
    using Log = std::function<void(const std::string&)>;

    // Bridge time is host time (scaled by --clock-rate) plus `clockOffset`, so by default it
    // runs in step with the helper's clock.
    Firmware(const Options& options, std::vector<Script> playlist, std::uint64_t clockOffset, Emit emit, Log log);

    void command(const std::string& line, std::uint64_t now);
    // Sends whatever is due at `now`.
    void advance(std::uint64_t now);
    // The next time `advance` has something to do; `never` when nothing is scheduled.
    std::uint64_t nextDeadline() const;
    // The helper closed the console: the stream and any pairing end.
    void disconnected();
    // Carries on a stream the helper already has (one a replay began): `sequence` is the
    // sequence number of the next report or release, and the bridge clock reads `bridgeTime`
    // at `now`. A ready record goes out at once.
    void resumeStream(std::uint32_t token, std::uint32_t sequence, std::uint64_t bridgeTime, std::uint64_t now);
    bool hangupDue() const { return hangup_; }
    std::optional<std::uint32_t> streamToken() const { return token_; }

private:
    struct ScheduledFault {
        FaultPlan plan;
        std::uint64_t at = 0;
        bool done = false;
    };
    struct Pairing {
        enum class Stage { choosing, confirming, bonding };
        std::string kind;
        Stage stage = Stage::choosing;
        std::uint64_t bondedAt = 0;
    };

    bool send(const std::string& line);
    void sendStatus();
    void startStream(std::uint32_t token);
    void armFaults();
    std::uint64_t hostClock() const;
    void sendReady();
    void playStep();
    void restartGesture();
    void pairCommand(const std::string& verb, const std::string& kind);
    void pairAnswer(const std::string& answer);
    void inject(Fault fault);
    static bool streamFault(Fault fault);
    std::uint64_t bridgeTime() const;

    const Options& options_;
    std::vector<Script> playlist_;
    std::uint64_t clockOffset_;
    Emit emit_;
    Log log_;
    bool combined_ = true;

    std::uint64_t now_ = 0;
    std::optional<std::uint32_t> token_;
    std::uint32_t sequence_ = 0;  // the sequence number of the next report or release
    std::uint64_t nextReady_ = 0;

    std::size_t script_ = 0;
    std::size_t step_ = 0;
    std::uint64_t nextStep_ = 0;

    std::optional<Pairing> pairing_;
    bool firmwareShown_ = false;

    std::vector<ScheduledFault> faults_;
    bool faultsArmed_ = false;
    bool silent_ = false;
    std::uint64_t quietUntil_ = 0;
    // Lines made before slowUntil_ leave extraLatency later, in order, and the lines after
    // them wait their turn.
    std::uint64_t slowUntil_ = 0;
    struct HeldLine {
        std::uint64_t at;
        std::string line;
    };
    std::deque<HeldLine> held_;
    bool hangup_ = false;
};

} // namespace corvane::bridgesim
