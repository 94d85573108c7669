// Every complete console line from the bridge: status cache and relay, capability, link and
// pairing events, and the input stream on to the forwarder.
#include "CorvaneInputCLI/runtime/BridgeConversation.h"

#include "CorvaneInputCLI/output/TerminalText.h"
#include "CorvaneInputCLI/output/StandardStreams.h"
#include "CorvaneInputCLI/process/RuntimeError.h"
#include "CorvaneInput/coordination/HelperStatus.h"

#include <algorithm>
#include <unistd.h>

namespace corvane {

namespace {

using Outcome = LineVerdict::Outcome;

// These four are in the unit of the `now` that callers pass in, and are compared with differences
// of it.
constexpr std::uint64_t silenceLimit = 5000000;
constexpr std::uint64_t linkPollInterval = 3000000;
constexpr std::uint64_t inputRequestInterval = 250000;
constexpr std::uint64_t cacheFreshness = 300000;

// The first field, split at single spaces, that `match` accepts; none when no field does.
template <class Match>
std::optional<std::string_view> findField(std::string_view line, Match match) {
    // An empty field, from two spaces in a row, is skipped. The last field has no space after it,
    // so the loop must break there: npos + 1 wraps to 0, and removing nothing would repeat that
    // field forever.
    while (!line.empty()) {
        std::size_t space = line.find(' ');
        std::string_view field = line.substr(0, space);
        if (!field.empty() && match(field)) return field;
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    return std::nullopt;
}

// Fields compared whole.
bool hasField(std::string_view line, std::string_view field) {
    // "combined=1" is not found in "combined=10".
    return findField(line, [&](std::string_view each) { return each == field; }).has_value();
}

// The value of the first field that starts with `key`, or none.
std::optional<std::string_view> fieldValue(std::string_view line, std::string_view key) {
    // The key carries its own "=": with "device=", the field "device=mouse" yields "mouse". The
    // result is a view into `line` and lives no longer than it.
    auto field = findField(line, [&](std::string_view each) { return each.starts_with(key); });
    if (field) field->remove_prefix(key.size());
    return field;
}

// The outcomes without a counterpart fold into `other`. Of these, judged() filters out `closed`
// and `unknownDevice` before it calls this.
Outcome lineOutcome(ForwardVerdict::Outcome outcome) {
    using Forward = ForwardVerdict::Outcome;
    switch (outcome) {
    case Forward::refused: return Outcome::refused;
    case Forward::ready: return Outcome::ready;
    case Forward::released: return Outcome::released;
    case Forward::invalidReport: return Outcome::invalidReport;
    case Forward::noFrame: return Outcome::noFrame;
    case Forward::waiting: return Outcome::waiting;
    case Forward::forwarded: return Outcome::forwarded;
    case Forward::checked: return Outcome::checked;
    case Forward::closed:
    case Forward::unknownDevice:
    case Forward::expired:
    case Forward::quiet: break;
    }
    return Outcome::other;
}

} // namespace

BridgeConversation::BridgeConversation(Forwarder& forwarder, BridgeCommands& commands, RunWatchers& watchers,
                                       Settings settings)
    : forwarder_(forwarder), commands_(commands), watchers_(watchers), settings_(std::move(settings)) {}

// Starts the clock that turn() holds against the wait for the capability line, so it has to run
// before the first turn.
void BridgeConversation::begin(std::uint64_t now) {
    commands_.send("s");
    start_ = now;
    const PointerEndpoint* trackpad = forwarder_.lane(PointerDevice::trackpad).endpoint.get();
    diagnostic(settings_.dryRun ? "Dry run: the bridge's reports are checked and nothing is sent to the driver."
               : trackpad && trackpad->kernelDriven()
                   ? "Helper started; reports go to the kernel's hid-magicmouse through /dev/uhid, and Linux does the rest."
                   : "Helper started; reports go to the Corvane driver, and macOS does the rest.");
    diagnostic("Commands: s, pair keyboard|trackpad|mouse, cancel keyboard|trackpad|mouse, 1\u20138, y/n, quit.");
    // Otherwise the mouse's reports would vanish without a word; the service says it in its status.
    if (!settings_.dryRun && !forwarder_.lane(PointerDevice::mouse).endpoint && !settings_.duties)
        diagnostic("The driver has no virtual mouse: mouse reports are checked and not forwarded.");
}

void BridgeConversation::turn(std::uint64_t now) {
    // Two silences are timed: until the capability arrives, from the start; after it, from the
    // last capability or ready record. Other lines do not count as an answer, so a bridge that
    // merely prints still times out.
    if (combined_) {
        if (now - lastAnswer_ > silenceLimit) throw RuntimeError("The bridge stopped answering.");
    } else if (now - start_ > silenceLimit) {
        throw RuntimeError("No combined-input capability received from the Pico.");
    }

    // The service shows the devices' links; the bridge says them when asked.
    if (settings_.duties && forwarder_.session().isReady() &&
        now - std::max(forwarder_.lastReport(), linkAsked_) > linkPollInterval) {
        // Measuring from the later of the last report and the last request spaces the requests
        // out. With a last report at 10,000,000 the first goes out after 13,000,000; asked at
        // 13,000,001, the next has to wait until after 16,000,001.
        linkAsked_ = now;
        commands_.send("s");
    }

    // The ready records that refresh lastAnswer_ belong to the input stream, which is requested
    // again at this interval once the capability is known.
    if (combined_ && now >= nextInputRequest_) {
        forwarder_.requestInput(now);
        nextInputRequest_ = now + inputRequestInterval;
    }

    const ForwardVerdict verdict = forwarder_.tick(now);
    if (verdict.reset) {
        // The watchers are told only when the session still holds a last ready record to date the
        // silence from.
        if (const auto* last = forwarder_.session().judgement().held<InputStreamSession::LastReady>())
            watchers_.expired(last->at, now);
        announced_ = false;
        diagnostic("Input paused: the Pico's heartbeat expired.");
    }
    if (verdict.renew) renew(now);
}

// Moves both silence clocks on by the pause, so that it is not taken for the bridge's silence.
// With an answer at 1,000,000 and a pause of 8,000,000, a turn at 9,500,000 sees 500,000 of
// silence, not 8,500,000. Zeroing the next request time makes the next turn ask for input at once.
void BridgeConversation::resumed(std::uint64_t pause) {
    lastAnswer_ += pause;
    start_ += pause;
    nextInputRequest_ = 0;
}

// Lines other than input reach the status cache and the relay before they are interpreted, so even
// a capability line that ends the run with an exception has been passed on. Input lines go to
// neither.
void BridgeConversation::handle(std::string_view line, std::uint64_t now) {
    const bool isInput = line.starts_with("EVT input");

    if (!isInput) {
        status_.note(line);
        if (settings_.relay) settings_.relay->send(line);
    }

    if (line.starts_with("EVT capabilities ")) {
        // A capability line without the field counts as single-device too. The verdict is observed
        // before the throw, so the watchers still see the line that ended the run.
        const bool single = !hasField(line, "combined=1");
        observe(line, now, [&] { return LineVerdict{.outcome = Outcome::capability, .singleDevice = single}; });
        if (single)
            throw RuntimeError(
                "This Pico is running single-device firmware; install the combined-input image first.",
                HelperStatus::State::otherFirmware);
        combined_ = true;
        lastAnswer_ = now;
        return;
    }

    if (isInput) {
        handleInput(line, now);
        return;
    }

    const bool isLink = line.starts_with("EVT link ");
    if (!isLink && !line.starts_with("EVT pair.") && !line.starts_with("EVT firmware ")) {
        observe(line, now, [] { return LineVerdict{.outcome = Outcome::other}; });
        return;
    }
    observe(line, now, [&] { return LineVerdict{.outcome = isLink ? Outcome::link : Outcome::shown}; });

    if (isLink) {
        const bool connected = hasField(line, "connected=1");
        // A link line without "connected=1" marks the device it names as not connected; one that
        // names neither device changes nothing here.
        for (PointerDevice device : {PointerDevice::trackpad, PointerDevice::mouse})
            if (hasField(line, std::string("device=") + pointerDeviceName(device))) forwarder_.linked(device, connected);
        // The service shows links in its status instead.
        if (settings_.duties) return;
    }

    diagnostic(printable(line));
    // A new pairing makes the bridge close the one it replaces, so only a close that names our
    // device (or names none) ends ours.
    if (line.starts_with("EVT pair.closed")) {
        auto device = fieldValue(line, "device=");
        // While "mouse" is being paired, a close with "device=trackpad" leaves pairKind_ alone.
        if (!device || device == pairKind_) pairKind_.reset();
    }
}

void BridgeConversation::handleInput(std::string_view line, std::uint64_t now) {
    // Input before the capability is shown to the watchers but never parsed, so it cannot reach
    // the forwarder.
    if (!combined_) {
        observe(line, now, [] { return LineVerdict{.outcome = Outcome::beforeCapability}; });
        return;
    }
    std::optional<InputStreamRecord> record;
    try {
        record = InputStreamRecord::parse(line);
    } catch (const InputProtocolError& error) {
        // A malformed record costs the whole input state, not just itself: the forwarder is reset
        // and the session renewed, and the verdict told to the watchers says both.
        observe(line, now, [&] {
            return LineVerdict{.outcome = Outcome::malformed, .reset = true, .renew = true, .malformed = error.rule()};
        });
        forwarder_.resetInput();
        renew(now);
        diagnostic("Invalid input record discarded.");
        return;
    }
    // A line can also parse to no record without an error; it is then passed over, and the
    // watchers are not told.
    if (!record) return;
    judged(line, *record, forwarder_.handle(*record, now), now);
}

// The forwarder's verdict on one record: told to whoever watches, then acted on.
void BridgeConversation::judged(std::string_view line, const InputStreamRecord& record, const ForwardVerdict& verdict,
                                std::uint64_t now) {
    using Forward = ForwardVerdict::Outcome;
    // Records for an unknown device or a closed session are not shown to the watchers.
    if (verdict.outcome != Forward::unknownDevice && verdict.outcome != Forward::closed)
        observe(line, now, [&] {
            return LineVerdict{.outcome = lineOutcome(verdict.outcome),
                               .record = record,
                               .reset = verdict.reset,
                               .renew = verdict.renew,
                               .decodeError = verdict.decodeError,
                               .timeWentBack = verdict.timeWentBack};
        });
    // Renewal comes before ready() because it clears announced_, which ready() reads and sets.
    if (verdict.renew) renew(now);
    switch (verdict.outcome) {
    case Forward::ready: ready(now); break;
    case Forward::invalidReport:
        diagnostic(std::string("Invalid ") + pointerDeviceName(static_cast<PointerDevice>(record.kind)) +
                   " report discarded.");
        break;
    default: break;
    }
}

// Runs on each ready verdict, which makes it the heartbeat for turn()'s silence limit. The status
// is published again each time, while the announcement waits for a renewal or an expiry to clear
// announced_.
void BridgeConversation::ready(std::uint64_t now) {
    publishRunning();
    streamed_ = true;
    lastAnswer_ = now;
    if (!announced_) {
        diagnostic("Combined input ready. A device starts once it reports nothing held.");
        announced_ = true;
    }
    if (settings_.pair) {
        pairKind_ = std::move(*settings_.pair);
        // Moving the text out leaves the optional engaged, so it needs this reset; otherwise the
        // next ready record would send a second pair command.
        settings_.pair.reset();
        commands_.send("pair " + *pairKind_);
    }
}

// The next ready record after a renewal is announced again, since input has started anew.
void BridgeConversation::renew(std::uint64_t now) {
    forwarder_.renew(now, combined_);
    announced_ = false;
}

// What the lost line held is unknown, so it is treated like a malformed record: input state
// dropped, session renewed.
void BridgeConversation::lost(bool overlong, std::uint64_t now) {
    watchers_.lostLine(overlong, now);
    forwarder_.resetInput();
    renew(now);
}

// False only for quit, which tells the caller to end; an unknown command just prints the hint.
bool BridgeConversation::typed(const TypedCommand& command) {
    switch (command.kind) {
    case TypedCommand::Kind::quit: return false;
    case TypedCommand::Kind::none: break;
    case TypedCommand::Kind::pair:
        // Remembered so that a later "EVT pair.closed" can be matched with this pairing.
        pairKind_ = std::string(command.pairKind());
        commands_.send(command.text);
        break;
    case TypedCommand::Kind::forward: commands_.send(command.text); break;
    case TypedCommand::Kind::unknown:
        diagnostic("Unknown command. Use s, pair/cancel DEVICE, 1\u20138, y/n, or quit.");
        break;
    }
    return true;
}

// A status request is answered from the cache while reports are recent, sparing the bridge the
// question: with the last report 200,000 ago the cached lines go back, with 400,000 ago "s" goes
// to the bridge. The cached path uses the relay without a test, so one must be set.
void BridgeConversation::relayed(const std::string& line, std::uint64_t now) {
    if (line == "s" && !status_.isEmpty() && now - forwarder_.lastReport() < cacheFreshness) {
        for (const std::string& cached : status_.all()) settings_.relay->send(cached);
    } else {
        commands_.send(line);
    }
}


// Without duties there is nobody to publish to, and nothing happens.
void BridgeConversation::publishRunning() {
    if (!settings_.duties) return;
    HelperStatus status;
    status.state = HelperStatus::State::running;
    status.detail = "Connected to the bridge.";
    status.pid = static_cast<std::int32_t>(getpid());
    status.trackpad = forwarder_.lane(PointerDevice::trackpad).linked;
    status.mouse = forwarder_.lane(PointerDevice::mouse).linked;
    // A dry run sends nothing to a driver, so the field keeps its default instead of reporting the
    // mouse driver as absent.
    if (!settings_.dryRun) status.mouseDriver = forwarder_.lane(PointerDevice::mouse).endpoint != nullptr;
    status.port = settings_.port;
    if (settings_.relay) status.relay = settings_.relay->path();
    settings_.duties->running(status);
}

} // namespace corvane
