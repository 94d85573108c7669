#pragma once
// One run of the helper on one bridge console: the foreground loop and the handling of
// every console line.
#include "CorvaneInput/bridge/BridgeSerialPort.h"
#include "CorvaneInput/coordination/ConsoleRelay.h"
#include "CorvaneInput/stream/InputStreamSession.h"
#include "CorvaneInput/driver/NativeTrackpadDevice.h"
#include "CorvaneInput/stream/PointerFrame.h"
#include "CorvaneInputCLI/diagnosis/RunObserver.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane {

// Where the runtime gets its virtual devices; tests substitute recording endpoints.
struct EndpointFactory {
    std::function<std::unique_ptr<PointerEndpoint>()> trackpad;
    std::function<std::unique_ptr<PointerEndpoint>()> mouse;
    // The driver's own endpoints.
    static EndpointFactory native();
};

// Where the runtime takes now from, in whole microseconds: the platform's uptime clock in a
// live run (the default); a test or an analysis gives its own.
using RuntimeClock = std::function<std::uint64_t()>;

// A dry run with no console, driven line by line on a clock of its own: how a recording is
// judged. Stream tokens come from `tokens` (the recording's, in order); what would go to the
// console goes to `sent`, one command at a time.
struct OfflineConsole {
    std::string path;  // the console the recording was made on
    RuntimeClock clock;
    std::function<std::uint32_t()> tokens;
    std::function<void(std::string_view)> sent;
};

class Runtime {
public:
    // Creates the virtual devices (unless dry run), then opens the port. Throws the error of
    // the virtual trackpad or of the port unchanged.
    Runtime(const std::string& path, bool dryRun, std::optional<std::string> pair, ConsoleRelay* relay,
            const EndpointFactory& endpoints = EndpointFactory::native(), RuntimeClock clock = {});
    explicit Runtime(OfflineConsole console);
    ~Runtime();

    // What watches the run (a trace, a recording); set before `run`.
    void watch(const RunWatchers& watchers) { watchers_ = watchers; }

    // Under the service: called about once a second while the run goes on, to keep what the
    // service publishes in place; what it throws ends the run.
    void keepEverySecond(std::function<void()> keeper) { keeper_ = std::move(keeper); }

    // Runs until quit, a stop signal or a failure; the clean-up has run either way.
    void run();
    bool quitRequested() const { return quit_; }

    // The offline run's parts, in the order `run` takes them: `begin` once, then for each
    // moment the loop's timers (`turnTimers`, at the loop's period) and the console's lines
    // (`handle`), and `end` once with the error that ended it, if any.
    void begin();
    void turnTimers(std::uint64_t turn);
    // The periodic summary, when it is due.
    void summarize(std::uint64_t turn);
    void end(std::string_view failure = {});

    // Bytes read from the console, in any pieces: each complete line goes to `handle`.
    void received(std::string_view bytes);
    // Handles one console line (without its terminator).
    void handle(std::string_view line);
    void resetInput();
    void renewStream();

    // Counters, for the summary lines and for tests.
    std::int64_t reports() const { return reports_; }
    std::int64_t nativeReports() const { return nativeReports_; }
    std::int64_t interruptions() const { return interruptions_; }
    std::uint32_t token() const { return stream_.token(); }
    bool combined() const { return combined_; }
    bool trackpadArmed() const { return nativeArmed_; }
    bool mouseArmed() const { return mouseArmed_; }
    bool hasMouse() const { return nativeMouse_ != nullptr; }

private:
    std::uint64_t now() const { return clock_(); }
    void readSerial();
    // Reads what the console holds now, without waiting.
    void readBacklog();
    void readCommands();
    void interruptLine();
    // The parts of `handle`: an input-stream line, and a report the session delivered.
    void handleInput(std::string_view line, std::uint64_t now);
    void handleReport(std::string_view line, const InputStreamRecord& accepted, std::uint64_t now);
    // Tells the watchers, if any, the verdict on a line; `verdict()` builds it only for them.
    template <class Verdict>
    void observe(std::string_view line, std::uint64_t now, Verdict verdict);
    void letGo(PointerDevice device);
    void cleanUp(std::string_view failure = {});
    void send(std::string_view command);
    // Tells the watchers of one command handed to the console.
    void noteSent(std::string_view command, std::uint64_t when);
    void publishRunning();
    std::uint32_t drawToken();

    // Declaration order matters: the devices outlive nothing they depend on, and the port
    // is opened after them.
    RuntimeClock clock_;
    std::unique_ptr<PointerEndpoint> nativeTrackpad_;
    std::unique_ptr<PointerEndpoint> nativeMouse_;
    std::optional<BridgeSerialPort> port_;  // none offline
    std::string path_;
    ConsoleRelay* relay_;
    OfflineConsole offline_;
    BridgeStatusCache status_;
    bool dryRun_;
    bool nativeArmed_ = false;
    bool mouseArmed_ = false;
    std::optional<std::uint64_t> nativeLastTime_;
    std::optional<std::uint64_t> mouseLastTime_;
    std::int64_t nativeReports_ = 0;
    InputStreamSession stream_;
    ConsoleLineFramer serialLine_;
    std::string commandLine_;
    bool stdinOpen_ = true;
    bool combined_ = false;
    bool announced_ = false;
    std::optional<std::string> pairKind_;
    std::optional<std::string> requestedPair_;
    std::int64_t reports_ = 0;
    std::int64_t interruptions_ = 0;
    bool quit_ = false;
    std::uint64_t lastAnswer_ = 0;
    std::optional<bool> trackpadLinked_;
    std::optional<bool> mouseLinked_;
    std::uint64_t lastReport_ = 0;
    std::uint64_t linkAsked_ = 0;
    // The loop's own timers.
    std::uint64_t start_ = 0;
    std::uint64_t nextHoldCheck_ = 0;
    std::uint64_t holdChecks_ = 0;
    std::uint64_t nextInputRequest_ = 0;
    std::uint64_t lastSummary_ = 0;
    RunWatchers watchers_;
    std::function<void()> keeper_;
};

} // namespace corvane
