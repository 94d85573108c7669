#pragma once
// A bridge that answers like the combined-input firmware, on its own thread: "s" gets the
// capability line and link lines, "input on T" starts ready records (and, if asked, scripted
// reports) for T every 100 ms, "input off T" stops them. Every line the helper sent is kept,
// so tests can ask what reached the bridge.
#include "support/PtyBridge.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class ScriptedBridge {
public:
    struct Options {
        std::string capabilities = "EVT capabilities version=2 combined=1";
        std::vector<std::string> linkLines = {"EVT link device=trackpad connected=1",
                                              "EVT link device=mouse connected=0"};
        // Reports ("KIND ID HEX") sent one after each ready record, in order; with
        // `repeatReports` the list starts over when it ends.
        std::vector<std::string> reports;
        bool repeatReports = false;
    };

    ScriptedBridge() : ScriptedBridge(Options{}) {}
    explicit ScriptedBridge(Options options);
    ~ScriptedBridge();
    ScriptedBridge(const ScriptedBridge&) = delete;
    ScriptedBridge& operator=(const ScriptedBridge&) = delete;

    const std::string& path() const { return pty_.path(); }
    // The console's terminal settings as the helper left them.
    termios attributes() const { return pty_.attributes(); }

    // Every line the helper sent so far.
    std::vector<std::string> received();
    // Waits for a line received after the last match that satisfies `predicate`.
    std::optional<std::string> waitFor(const std::function<bool(const std::string&)>& predicate,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::optional<std::string> waitFor(const std::string& line,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Writes a line to the helper from the bridge's thread.
    void say(const std::string& line);
    // Stops answering and streaming (the bridge goes silent); false makes it speak again.
    void silence(bool silent = true) { silent_ = silent; }
    // Closes the bridge's end of the console at once, or right after it receives a line that
    // satisfies `when`: the helper sees the bridge hang up. The path is dead afterwards.
    void hangUp() { hangUpNow_ = true; }
    void hangUpOn(std::function<bool(const std::string&)> when);
    // Neither reads nor writes the console any more, as a hung bridge: what the helper writes
    // piles up until the terminal is full. false thaws it.
    void freeze(bool frozen = true) { frozen_ = frozen; }
    bool hungUp() const { return hungUp_; }
    // The token being streamed, 0 when none.
    std::uint32_t streaming() const { return token_; }
    // Reports sent so far.
    std::size_t reportsSent() const { return reportsSent_; }

private:
    void loop();

    Options options_;
    PtyBridge pty_;
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::vector<std::string> outbox_;
    std::size_t matched_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::atomic<bool> frozen_{false};
    std::atomic<bool> hangUpNow_{false};
    std::atomic<bool> hungUp_{false};
    std::function<bool(const std::string&)> hangUpWhen_;  // guarded by mutex_
    std::atomic<std::uint32_t> token_{0};
    std::atomic<std::size_t> reportsSent_{0};
    std::thread thread_;
};

} // namespace corvane::testing
