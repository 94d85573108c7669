#pragma once
// What the run says to the bridge and how it answers every console line: the capability, the
// link, pairing and firmware lines, the status that the relay's clients share, the commands
// typed on standard input, and the timers of the conversation (the bridge's liveness, the
// requests for input, the stream's heartbeat). Input records go on to the forwarder.
#include "CorvaneInput/coordination/BridgeStatusCache.h"
#include "CorvaneInput/coordination/ConsoleRelay.h"
#include "CorvaneInputCLI/diagnosis/RunObserver.h"
#include "CorvaneInputCLI/runtime/BridgeCommands.h"
#include "CorvaneInputCLI/runtime/Forwarder.h"
#include "CorvaneInputCLI/runtime/ServiceDuties.h"
#include "CorvaneInputCLI/runtime/TypedCommands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class BridgeConversation {
public:
    struct Settings {
        std::string port = {};  // the console's path, for the status
        bool dryRun = false;
        std::optional<std::string> pair = {};  // a pairing to start once input is ready
        ConsoleRelay* relay = nullptr;
        ServiceDuties* duties = nullptr;
    };

    BridgeConversation(Forwarder& forwarder, BridgeCommands& commands, RunWatchers& watchers,
                       Settings settings);

    // The first words: "s", and what the user should know of the run.
    void begin(std::uint64_t now);
    // One complete console line. Throws RuntimeError for single-device firmware.
    void handle(std::string_view line, std::uint64_t now);
    // A console line that never became one (too long, or not UTF-8): it breaks the stream.
    void lost(bool overlong, std::uint64_t now);
    // A command typed on standard input; false for "quit".
    bool typed(const TypedCommand& command);
    // A line from a relay client: "s" is answered from the cache while it is fresh.
    void relayed(const std::string& line, std::uint64_t now);
    // The conversation's timers at the start of a loop turn. Throws RuntimeError when the
    // bridge stopped answering or never offered combined input.
    void turn(std::uint64_t now);
    // After the helper itself was stopped for `pause`: the silence watched before it still
    // counts, the pause does not; the bridge is asked for input at once.
    void resumed(std::uint64_t pause);

    bool combined() const { return combined_; }
    // Whether the input stream became ready at least once in this run.
    bool streamed() const { return streamed_; }
    // The pairing this run started and has not seen closed.
    const std::optional<std::string>& pairing() const { return pairKind_; }

private:
    void handleInput(std::string_view line, std::uint64_t now);
    void judged(std::string_view line, const InputStreamRecord& record, const ForwardVerdict& verdict,
                std::uint64_t now);
    void ready(std::uint64_t now);
    void renew(std::uint64_t now);
    // Tells the watchers, if any, the verdict `make` builds, with the session's view of it.
    template <class Make>
    void observe(std::string_view line, std::uint64_t now, Make make) {
        if (!watchers_.any()) return;
        LineVerdict verdict = make();
        if (verdict.record) verdict.stream = LineVerdict::Stream::of(forwarder_.session());
        watchers_.line(line, verdict, now);
    }
    void publishRunning();

    Forwarder& forwarder_;
    BridgeCommands& commands_;
    RunWatchers& watchers_;
    Settings settings_;
    BridgeStatusCache status_;
    bool combined_ = false;
    bool streamed_ = false;
    bool announced_ = false;
    std::optional<std::string> pairKind_;
    std::uint64_t start_ = 0;       // since when the capability is awaited
    std::uint64_t lastAnswer_ = 0;  // the bridge's last sign of life
    std::uint64_t linkAsked_ = 0;
    std::uint64_t nextInputRequest_ = 0;
};

} // namespace corvane
