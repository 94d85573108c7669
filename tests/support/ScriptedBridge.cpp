/*
 * Plays the bridge's side of a pseudo-terminal on one thread, which reads the helper's lines,
 * answers them and streams records on a schedule. Only that thread touches the terminal's traffic:
 * say() and hangUp() leave a request that loop() carries out on a later pass. The line lists and
 * the hang-up predicate are shared under mutex_, while the switches and counters are atomics.
 */
#include "support/ScriptedBridge.h"

#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInput/stream/InputStreamRecord.h"

namespace corvane::testing {

using namespace std::chrono_literals;

ScriptedBridge::ScriptedBridge(Options options) : options_(std::move(options)) {
    // Started in the body, when every member the loop uses has been initialised.
    thread_ = std::thread([this] { loop(); });
}

ScriptedBridge::~ScriptedBridge() {
    stop_ = true;
    thread_.join();
}

std::vector<std::string> ScriptedBridge::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

std::optional<std::string> ScriptedBridge::waitFor(const std::function<bool(const std::string&)>& predicate,
                                                   std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // matched_ moves past lines that fail the predicate as well, even if the wait then
            // times out. After a, b, c, a wait for b leaves only c to later waits. The predicate
            // runs under mutex_, so it must not call received() or say().
            while (matched_ < received_.size()) {
                const std::string& line = received_[matched_++];
                if (predicate(line)) return line;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

std::optional<std::string> ScriptedBridge::waitFor(const std::string& line, std::chrono::milliseconds timeout) {
    return waitFor([&](const std::string& l) { return l == line; }, timeout);
}

void ScriptedBridge::say(const std::string& line) {
    std::lock_guard lock(mutex_);
    outbox_.push_back(line);
}

void ScriptedBridge::hangUpOn(std::function<bool(const std::string&)> when) {
    std::lock_guard lock(mutex_);
    hangUpWhen_ = std::move(when);
}

void ScriptedBridge::loop() {
    std::uint32_t sequence = 0;
    auto nextReady = std::chrono::steady_clock::now();
    while (!stop_) {
        // Stands before the frozen check, so a frozen bridge can still hang up.
        if (hangUpNow_ && !hungUp_) {
            pty_.disconnect();
            hungUp_ = true;
        }
        if (frozen_) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        for (const std::string& line : pty_.collectFor(10ms)) {
            {
                std::lock_guard lock(mutex_);
                received_.push_back(line);
                if (hangUpWhen_ && hangUpWhen_(line)) hangUpNow_ = true;
            }
            if (hangUpNow_) break;
            // A silent bridge keeps recording lines but acts on none, so an "input on" sent
            // meanwhile is not made up for later.
            if (silent_) continue;
            if (line == "s") {
                pty_.writeLine(options_.capabilities);
                for (const auto& link : options_.linkLines) pty_.writeLine(link);
            } else if (line.rfind("input on ", 0) == 0) {
                auto token = static_cast<std::uint32_t>(std::stoul(line.substr(9)));
                // Repeating the current token changes nothing; a new one restarts at sequence 0
                // with a record due at once.
                if (token != token_) {
                    token_ = token;
                    sequence = 0;
                    nextReady = std::chrono::steady_clock::now();
                }
            } else if (line.rfind("input off ", 0) == 0) {
                // An "input off 7" that arrives while 8 is streaming is ignored.
                if (static_cast<std::uint32_t>(std::stoul(line.substr(10))) == token_) token_ = 0;
            }
        }
        std::vector<std::string> outbox;
        {
            std::lock_guard lock(mutex_);
            // Swapped out so that the writes below run without the mutex. Queued lines go out even
            // when the bridge is silent.
            outbox.swap(outbox_);
        }
        try {
            for (const auto& line : outbox) pty_.writeLine(line);
            if (!silent_ && token_ != 0 && std::chrono::steady_clock::now() >= nextReady) {
                const std::uint32_t token = token_;
                const std::uint64_t now = platform::uptimeMicroseconds();
                pty_.writeLine(InputStreamRecord::ready(token, now, sequence).format());
                const auto& reports = options_.reports;
                // A scripted report is the record's text after its time, so it may be one that does not parse.
                if (!reports.empty() && (options_.repeatReports || reportsSent_ < reports.size())) {
                    // The report takes the number its ready record announced, then the sequence
                    // moves on. reportsSent_ is not reset by a new token: with ten reports and 12
                    // sent, entry 2 is next.
                    pty_.writeLine("EVT input 1 " + std::to_string(token) + " " + std::to_string(sequence++) + " " +
                                   std::to_string(now) + " " + reports[reportsSent_ % reports.size()]);
                    ++reportsSent_;
                }
                // Steps from the schedule, not from the present time, so records missed during a
                // freeze follow one per pass until it has caught up.
                nextReady += 100ms;
            }
        } catch (const std::exception&) {
            // The helper has the console closed; lines for it are dropped like a real bridge's.
        }
    }
}

} // namespace corvane::testing
