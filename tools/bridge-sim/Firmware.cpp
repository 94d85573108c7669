/*
 * Plays a bridge's firmware on a clock supplied by the caller: command() takes a console line,
 * advance() does what has fallen due, and nextDeadline() tells when to call again. Lines made here
 * pass through send(), which may drop, delay or emit them according to the faults in force. One
 * token marks the running stream, and the ready records, gesture steps and stream faults depend on
 * it. Times are in microseconds; now_ is set on entry by the methods that take a time, and the
 * private ones rely on it.
 */
#include "Firmware.h"

#include "Records.h"

#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInput/stream/InputStreamRecord.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace corvane::bridgesim {

namespace {

std::vector<std::string> words(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> result;
    for (std::string word; stream >> word;) result.push_back(word);
    return result;
}

// Ten characters at most keeps std::stoull from overflowing before the range check. 4294967295 is
// accepted; 0, 4294967296 and anything with a sign are refused.
std::optional<std::uint32_t> parseToken(const std::string& text) {
    if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const std::uint64_t value = std::stoull(text);
    if (value == 0 || value > 0xffffffffULL) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

bool pairableKind(const std::string& kind) { return kind == "keyboard" || kind == "trackpad" || kind == "mouse"; }

std::string productName(const std::string& kind) {
    if (kind == "trackpad") return "Magic-Trackpad";
    if (kind == "mouse") return "Magic-Mouse";
    return "Magic-Keyboard";
}

constexpr int pairChoices = 2;  // devices "found" while scanning

// A report line put together here rather than by the library's records, which hold only what
// the helper would take: a fault must reach the console exactly as planned.
std::string faultyReportLine(std::uint32_t token, std::uint32_t sequence, std::uint64_t time, std::uint8_t kind,
                             std::uint8_t id, const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string line = "EVT input 1 " + std::to_string(token) + ' ' + std::to_string(sequence) + ' ' +
                       std::to_string(time) + ' ' + std::to_string(kind) + ' ' + std::to_string(id) + ' ';
    for (const std::uint8_t byte : bytes) {
        // High half first, so the byte 0x4f becomes "4f".
        line += digits[byte >> 4];
        line += digits[byte & 0x0f];
    }
    return line;
}

} // namespace

std::optional<std::uint32_t> inputOnToken(const std::string& line) {
    const auto w = words(line);
    if (w.size() != 3 || w[0] != "input" || w[1] != "on") return std::nullopt;
    return parseToken(w[2]);
}

Firmware::Firmware(const Options& options, std::vector<Script> playlist, std::uint64_t clockOffset, Emit emit, Log log)
    : options_(options), playlist_(std::move(playlist)), clockOffset_(clockOffset), emit_(std::move(emit)),
      log_(std::move(log)) {
    // Two faults are properties of the whole run and take effect here. The others are queued with
    // no time yet; armFaults() sets it when the first stream begins.
    for (const auto& plan : options_.faults) {
        if (plan.fault == Fault::singleDevice) combined_ = false;
        else if (plan.fault == Fault::silent) silent_ = true;
        else faults_.push_back({plan, 0, false});
    }
}

// False means the line was lost, and callers use that to keep the sequence number or to send the
// line again later. A held line counts as sent, though the console sees it later.
bool Firmware::send(const std::string& line) {
    if (silent_ || now_ < quietUntil_ || hangup_) return false;
    if (now_ < slowUntil_ || !held_.empty()) {
        // A held line never leaves before the one ahead of it. With slowUntil_ at 5000000, a line
        // made at 4990000 is due at 5030000; one made at 5001000, after the slow spell, still
        // finds the queue occupied and gets 5030000 as well.
        const std::uint64_t at = now_ < slowUntil_ ? now_ + extraLatency : now_;
        held_.push_back({held_.empty() ? at : std::max(at, held_.back().at), line});
        return true;
    }
    return emit_(line);
}

void Firmware::command(const std::string& line, std::uint64_t now) {
    now_ = now;
    const auto w = words(line);
    if (w.empty()) return;
    if (w.size() == 1 && w[0] == "s") {
        sendStatus();
    } else if (combined_ && w.size() == 3 && w[0] == "input" && (w[1] == "on" || w[1] == "off")) {
        const auto token = parseToken(w[2]);
        if (!token) {
            send("EVT error reason=bad-token");
        } else if (w[1] == "on") {
            // The helper repeats its request every 250 ms; only a new token starts over.
            if (token_ != token) startStream(*token);
        } else if (token_ == token) {
            // An "off" for some other token changes nothing, so a late one for an earlier stream
            // cannot stop the current stream.
            token_.reset();
        }
    } else if (w.size() == 2 && (w[0] == "pair" || w[0] == "cancel")) {
        pairCommand(w[0], w[1]);
    } else if (w.size() == 1 && (w[0] == "y" || w[0] == "n" || (w[0].size() == 1 && w[0][0] >= '1' && w[0][0] <= '8'))) {
        pairAnswer(w[0]);
    } else {
        // Firmware playing a single device also ends up here for "input on" and "input off", as
        // the branch above needs combined_.
        send("EVT error reason=unknown-command");
    }
}

void Firmware::sendStatus() {
    if (combined_) {
        send("EVT capabilities combined=1 version=2.1 devices=trackpad,mouse,keyboard");
        send("EVT link device=trackpad connected=1 name=Magic-Trackpad battery=87");
        send("EVT link device=mouse connected=1 name=Magic-Mouse battery=64");
    } else {
        send("EVT capabilities version=1.4 devices=trackpad");
        send("EVT link device=trackpad connected=1 name=Magic-Trackpad battery=87");
    }
    // The image line goes out once per connection. The flag takes the result of send(), so a
    // dropped line is tried again at the next status request; disconnected() clears it.
    if (!firmwareShown_) {
        firmwareShown_ = send(combined_ ? "EVT firmware image=combined-input version=2.1.0 board=pico"
                                        : "EVT firmware image=trackpad version=1.4.2 board=pico");
    }
}

// Fault delays count from the first stream, started or resumed. Later streams leave the times
// alone, so a reconnecting helper does not set the faults off again.
void Firmware::armFaults() {
    if (faultsArmed_) return;
    faultsArmed_ = true;
    for (auto& fault : faults_) fault.at = now_ + fault.plan.delay;
}

// The sequence must be reset before sendReady(), because the ready record announces the number of
// the next report.
void Firmware::startStream(std::uint32_t token) {
    token_ = token;
    sequence_ = 0;
    armFaults();
    sendReady();
    nextReady_ = now_ + readyInterval;
    restartGesture();
}

void Firmware::resumeStream(std::uint32_t token, std::uint32_t sequence, std::uint64_t bridgeTime, std::uint64_t now) {
    // hostClock() reads now_, so this comes before the offset is worked out. With bridgeTime 5000
    // at now 8000 the offset wraps to 2^64 - 3000, and adding 8000 gives 5000 again.
    now_ = now;
    // Unsigned arithmetic wraps, so an offset "below zero" still reads back as bridgeTime.
    clockOffset_ = bridgeTime - hostClock();
    token_ = token;
    sequence_ = sequence;
    armFaults();
    sendReady();
    nextReady_ = now_ + readyInterval;
    restartGesture();
}

// A real bridge's crystal is never quite the host's; --clock-rate plays one that is off.
std::uint64_t Firmware::hostClock() const {
    // The plain rate skips the trip through double, which cannot hold every 64-bit integer. At a
    // rate of 1.0001, 10000000 becomes 10001000; the offset is added afterwards and is not scaled.
    if (options_.clockRate == 1.0) return now_;
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(now_) * options_.clockRate));
}

std::uint64_t Firmware::bridgeTime() const { return hostClock() + clockOffset_; }

// Needs a running stream, since it reads the token unchecked.
void Firmware::sendReady() { send(InputStreamRecord::ready(*token_, bridgeTime(), sequence_).format()); }

// A new stream starts the current gesture from its beginning, so the helper first sees a
// report holding nothing.
void Firmware::restartGesture() {
    step_ = 0;
    // The first step waits 25000 µs on top of its own delay, so it follows the ready record.
    if (!playlist_.empty()) nextStep_ = now_ + readyInterval / 4 + playlist_[script_].steps[0].delay;
}

// Needs a token and a playlist that is not empty; advance() checks both. Moving to the next step
// does not depend on whether the line was taken, so a gesture runs on through a stall while its
// sequence number stands still.
void Firmware::playStep() {
    const Script& script = playlist_[script_];
    const Step& step = script.steps[step_];
    // A trace may hold broken reports on purpose; those go out as recorded.
    std::string line;
    if (step.release)
        line = InputStreamRecord::release(*token_, sequence_, bridgeTime(), step.kind).format();
    else if (reportProblem(step.kind, step.id, step.bytes))
        line = faultyReportLine(*token_, sequence_, bridgeTime(), step.kind, step.id, step.bytes);
    else
        line = InputStreamRecord::report(*token_, sequence_, bridgeTime(), step.kind, step.id, step.bytes).format();
    // A line the console could not take never happened, so the sequence has no hole.
    if (send(line)) ++sequence_;
    if (++step_ < script.steps.size()) {
        // Adds to the planned time, not to now_, so small delays in calling do not build up.
        nextStep_ += script.steps[step_].delay;
    } else {
        // After the last script the first one follows; a playlist of one repeats itself.
        script_ = (script_ + 1) % playlist_.size();
        step_ = 0;
        nextStep_ += gestureGap + playlist_[script_].steps[0].delay;
    }
    // Having fallen far behind (the machine was busy), carry on from now rather than burst.
    if (nextStep_ + readyInterval < now_) nextStep_ = now_;
}

// The order matters: held lines leave first, then faults strike, and the stream's own lines come
// last, so a fault due now already affects them. A hangup ends the work at whichever point it
// occurs.
void Firmware::advance(std::uint64_t now) {
    now_ = now;
    // Calls emit_ directly, because send() would queue the line again. Stalls and silence
    // therefore do not stop lines already held.
    for (; !held_.empty() && held_.front().at <= now && !hangup_; held_.pop_front()) emit_(held_.front().line);
    if (faultsArmed_) {
        for (auto& fault : faults_) {
            if (fault.done || now < fault.at || hangup_) continue;
            if (streamFault(fault.plan.fault) && !token_) continue;  // waits for a stream
            inject(fault.plan.fault);
            // A repeating fault strikes at most once per call. With a period of 1000000 and a time
            // of 2000000, a call at 2300000 plans the next for 3000000; a call at 5000000 plans it
            // for 5000000, which drops the missed ones in between.
            if (fault.plan.period > 0) fault.at = std::max(fault.at + fault.plan.period, now);
            else fault.done = true;
        }
    }
    if (hangup_) return;
    if (pairing_ && pairing_->stage == Pairing::Stage::bonding && now >= pairing_->bondedAt) {
        // Copied because reset() destroys the pairing that owns the string.
        const std::string kind = pairing_->kind;
        pairing_.reset();
        send("EVT pair.closed device=" + kind + " result=paired");
        send("EVT link device=" + kind + " connected=1 name=" + productName(kind) + " battery=100");
    }
    // Checked after the faults, since closeStream may just have cleared the token.
    if (!token_) return;
    if (now >= nextReady_) {
        sendReady();
        nextReady_ += readyInterval;
        // Keeps the rhythm after a short delay and skips missed records after a long one. If
        // 100000 was due, a call at 130000 sets 200000, while a call at 250000 sets 350000.
        if (nextReady_ <= now) nextReady_ = now + readyInterval;
    }
    // The limit of 64 steps lets the call return even when a trace consists of steps with no
    // delay; the rest stay due for the next call.
    for (int burst = 0; !playlist_.empty() && token_ && now >= nextStep_ && burst < 64; ++burst) playStep();
}

// Has to apply the same conditions as advance(). A stream fault without a stream is left out,
// otherwise its past time would be returned again and again with nothing to do.
std::uint64_t Firmware::nextDeadline() const {
    std::uint64_t next = never;
    if (hangup_) return next;
    if (!held_.empty()) next = held_.front().at;
    for (const auto& fault : faults_)
        if (faultsArmed_ && !fault.done && (token_ || !streamFault(fault.plan.fault))) next = std::min(next, fault.at);
    if (pairing_ && pairing_->stage == Pairing::Stage::bonding) next = std::min(next, pairing_->bondedAt);
    if (token_) {
        next = std::min(next, nextReady_);
        if (!playlist_.empty()) next = std::min(next, nextStep_);
    }
    return next;
}

// Faults, their times and the clock survive, so they carry over to the next connection.
void Firmware::disconnected() {
    token_.reset();
    held_.clear();
    pairing_.reset();
    firmwareShown_ = false;
}

void Firmware::pairCommand(const std::string& verb, const std::string& kind) {
    if (!pairableKind(kind)) {
        send("EVT pair.error reason=unknown-device");
        return;
    }
    if (verb == "cancel") {
        if (pairing_ && pairing_->kind == kind) {
            pairing_.reset();
            send("EVT pair.closed device=" + kind + " result=cancelled");
        } else {
            send("EVT pair.error device=" + kind + " reason=not-pairing");
        }
        return;
    }
    // There is one pairing at a time: a new request, even for the same kind, closes the old one
    // first.
    if (pairing_) send("EVT pair.closed device=" + pairing_->kind + " result=replaced");
    pairing_ = Pairing{kind, Pairing::Stage::choosing, 0};
    send("EVT pair.started device=" + kind);
    send("EVT pair.prompt device=" + kind + " choices=" + std::to_string(pairChoices) + " Enter 1-8 to pick a device");
}

void Firmware::pairAnswer(const std::string& answer) {
    if (!pairing_) {
        send("EVT pair.error reason=not-pairing");
        return;
    }
    // Refers to the string inside pairing_, so the declined branch sends its line before it resets
    // the pairing.
    const std::string& kind = pairing_->kind;
    const bool digit = answer != "y" && answer != "n";
    switch (pairing_->stage) {
    case Pairing::Stage::choosing:
        if (!digit) {
            send("EVT pair.error device=" + kind + " reason=choose-first");
        } else if (answer[0] - '0' > pairChoices) {
            // command() lets 1 to 8 through, but two devices are on offer: "3" is refused, the
            // prompt is repeated and the stage stays the same.
            send("EVT pair.error device=" + kind + " reason=no-such-choice");
            send("EVT pair.prompt device=" + kind + " choices=" + std::to_string(pairChoices) +
                 " Enter 1-8 to pick a device");
        } else {
            pairing_->stage = Pairing::Stage::confirming;
            // The remainder lies between 0 and 899999, so the code has six digits and no leading
            // zero.
            const unsigned code = 100000 + platform::random32() % 900000;
            send("EVT pair.confirm device=" + kind + " choice=" + answer + " code=" + std::to_string(code) +
                 " Confirm y/n");
        }
        break;
    case Pairing::Stage::confirming:
        if (digit) {
            send("EVT pair.error device=" + kind + " reason=confirm-first");
        } else if (answer == "y") {
            pairing_->stage = Pairing::Stage::bonding;
            // Nothing more is needed from the user; advance() closes the pairing once this time is
            // reached.
            pairing_->bondedAt = now_ + bondingTime;
            send("EVT pair.progress device=" + kind + " step=bonding");
        } else {
            send("EVT pair.closed device=" + kind + " result=declined");
            pairing_.reset();
        }
        break;
    case Pairing::Stage::bonding: send("EVT pair.error device=" + kind + " reason=busy"); break;
    }
}

// These faults need a running stream: three put its token in a line, and a sequence gap made
// beforehand would be wiped out when startStream() resets the number to 0.
bool Firmware::streamFault(Fault fault) {
    switch (fault) {
    case Fault::malformed:
    case Fault::sequenceGap:
    case Fault::invalidReport:
    case Fault::closeStream: return true;
    default: return false;
    }
}

// advance() has already made sure that a token exists for the faults that read it.
void Firmware::inject(Fault fault) {
    log_(std::string("fault ") + faultName(fault));
    switch (fault) {
    case Fault::singleDevice:
    case Fault::silent: break;  // in force from the start
    case Fault::goSilent: silent_ = true; break;
    case Fault::hangup: hangup_ = true; break;
    case Fault::malformed:
        // A payload of three hex digits: an odd count never parses.
        send("EVT input 1 " + std::to_string(*token_) + " " + std::to_string(sequence_) + " " +
             std::to_string(bridgeTime()) + " 2 49 000");
        break;
    case Fault::overlong: send("EVT firmware note=" + std::string(600, 'x')); break;
    case Fault::undecodable: send("EVT firmware note=\xc3\x28\xff"); break;
    // Uses up a number without a line: if 7 was the last one sent, the next report carries 9.
    case Fault::sequenceGap: ++sequence_; break;
    case Fault::clockJump: clockOffset_ += clockJump; break;
    case Fault::invalidReport: {
        // Two contacts share the identifier 6 at different places, which makes the report
        // contradictory.
        const TrackpadContact twins[] = {{.x = 1000, .y = 1000, .id = 6, .touching = true, .phase = 1},
                                         {.x = 2000, .y = 1000, .id = 6, .touching = true, .phase = 1}};
        if (send(faultyReportLine(*token_, sequence_, bridgeTime(), trackpadKind, trackpadReportId,
                                  trackpadPayload(false, 0, twins))))
            ++sequence_;
        break;
    }
    case Fault::closeStream:
        send(InputStreamRecord::closed(*token_).format());
        // With the token gone, a repeated "input on" for the same number counts as new and starts
        // the stream over.
        token_.reset();
        break;
    case Fault::linkDrop: send("EVT link device=trackpad connected=0 name=Magic-Trackpad"); break;
    // send() drops lines until then, but steps, ready records and pairing keep their schedule.
    case Fault::stall: quietUntil_ = now_ + stallTime; break;
    case Fault::latency: slowUntil_ = now_ + latencyTime; break;
    }
}

} // namespace corvane::bridgesim
