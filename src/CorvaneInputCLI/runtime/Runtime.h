#pragma once
// One run of the helper on one bridge console: the loop. Each turn it runs the timers, flushes
// the console's backlog, polls the console and standard input, hands what they said to the
// conversation, serves the relay and prints the summary; when it ends, for any reason, it tells
// the bridge to stop input, neutralises the virtual devices and prints the final counts.
#include "CorvaneInput/bridge/ConsolePort.h"
#include "CorvaneInput/coordination/ConsoleRelay.h"
#include "CorvaneInputCLI/diagnosis/RunObserver.h"
#include "CorvaneInputCLI/runtime/BridgeCommands.h"
#include "CorvaneInputCLI/runtime/BridgeConversation.h"
#include "CorvaneInputCLI/runtime/DeviceLane.h"
#include "CorvaneInputCLI/runtime/Forwarder.h"
#include "CorvaneInputCLI/runtime/ServiceDuties.h"
#include "CorvaneInputCLI/runtime/TypedCommands.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>

namespace corvane {

// Where the runtime takes now from, in whole microseconds: the platform's uptime clock in a
// live run (the default); a test or an analysis gives its own.
using RuntimeClock = std::function<std::uint64_t()>;

struct RunSettings {
    bool dryRun = false;
    std::optional<std::string> pair = {};  // a pairing to start once input is ready
    ConsoleRelay* relay = nullptr;    // the service's relay
    ServiceDuties* duties = nullptr;  // the service's duties
    RunWatchers watchers = {};
    RuntimeClock clock = {};  // the platform's uptime clock when empty
    TokenSource tokens = {};  // the platform's random source when empty
};

class Runtime {
public:
    // How a run ended, when no error ended it.
    enum class End : std::uint8_t {
        quit,        // "quit" typed, or the helper was updated under the service
        stopped,     // a stop signal
        handedOver,  // the service's state directory is another service's now
    };

    // The console is open and the devices made (the devices first: a missing driver is told
    // before the console is taken).
    Runtime(ConsolePort& console, DeviceEndpoints endpoints, RunSettings settings);
    ~Runtime();

    // A trace and a recording that watch the run; set before `run`.
    void watch(const RunWatchers& watchers) { settings_.watchers = watchers; }

    // Runs until quit, a stop signal, the service's word or a failure, which it throws; the
    // clean-up has run either way.
    End run();

    // The parts `run` takes, in order, for a run driven on a clock of its own (an analysis):
    // `begin` once, then at each moment the timers (`turnTimers`, `summarize`) and what the
    // console holds (`readConsole`), and `end` once with the error that ended it, if any.
    void begin();
    void turnTimers(std::uint64_t turn);
    void summarize(std::uint64_t turn);
    void readConsole();
    void end(std::string_view failure = {});

    // One console line, as if the console had said it.
    void handle(std::string_view line) { conversation_.handle(line, now()); }

    BridgeConversation& conversation() { return conversation_; }
    const BridgeConversation& conversation() const { return conversation_; }
    Forwarder& forwarder() { return forwarder_; }
    const Forwarder& forwarder() const { return forwarder_; }

private:
    // The console's readings go to the conversation; its commands to the console.
    class Reader : public ConsoleReader {
    public:
        explicit Reader(Runtime& runtime) : runtime_(runtime) {}
        void received(std::string_view bytes) override;
        void line(std::string_view line) override;
        void lost(bool overlong) override;

    private:
        Runtime& runtime_;
    };
    class Commands : public BridgeCommands {
    public:
        explicit Commands(Runtime& runtime) : runtime_(runtime) {}
        void send(std::string_view command) override;

    private:
        Runtime& runtime_;
    };

    std::uint64_t now() const { return clock_(); }
    // After the helper itself was not running for `pause`: what the bridge said meanwhile first.
    void resume(std::uint64_t pause);
    bool standardInputReadable() const;
    void serviceChecks(std::uint64_t turn);
    void readStandardInput();
    // What a virtual device's driver asks of it between reports.
    int requestDescriptor(PointerDevice device) const;
    void serveRequests(PointerDevice device);
    void noteSent(std::string_view command, std::uint64_t when);

    ConsolePort& console_;
    RunSettings settings_;
    RuntimeClock clock_;
    Reader reader_{*this};
    Commands commands_{*this};
    Forwarder forwarder_;
    BridgeConversation conversation_;
    TypedCommandFramer typed_;
    bool stdinOpen_ = true;
    bool stdinTerminal_ = isatty(STDIN_FILENO) == 1;
    std::optional<End> ending_;  // decided during a turn, acted on at its end
    std::string_view endNote_;   // why a run that no error ended ended, for whoever watches
    std::uint64_t nextServiceCheck_ = 0;
    std::uint64_t serviceChecks_ = 0;
    std::uint64_t lastSummary_ = 0;
};

} // namespace corvane
