// Every complete console line from the bridge: status cache and relay, capability, link and
// pairing events, and the input stream down to the virtual devices.
#include "CorvaneInput/coordination/HelperStatus.h"
#include "CorvaneInput/stream/PointerFrame.h"
#include "CorvaneInputCLI/process/Process.h"
#include "CorvaneInputCLI/runtime/Runtime.h"
#include "CorvaneInputCLI/output/TerminalText.h"

#include <algorithm>
#include <unistd.h>

namespace corvane {

namespace {

using Outcome = LineVerdict::Outcome;

// The first field, split at single spaces, that `match` accepts; none when no field does.
template <class Match>
std::optional<std::string_view> findField(std::string_view line, Match match) {
    // Two spaces in a row give an empty field, which is skipped. The last field has no space after
    // it, so substr takes the rest of the line and the loop ends there.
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
    // A whole comparison keeps "connected=1" from matching a field such as "connected=10".
    return findField(line, [&](std::string_view each) { return each == field; }).has_value();
}

// The value of the first field that starts with `key`, or none.
std::optional<std::string_view> fieldValue(std::string_view line, std::string_view key) {
    // For the key "device=", the field "device=mouse" gives "mouse". The result is a view into
    // `line` and must not outlive it.
    auto field = findField(line, [&](std::string_view each) { return each.starts_with(key); });
    if (field) field->remove_prefix(key.size());
    return field;
}

} // namespace

// `verdict` is a callable, so nothing is built when nobody watches. The stream's state is read at
// the moment of the call, which makes the place of each observe call matter: before a renewal it
// shows the old session, after it the new one.
template <class Verdict>
void Runtime::observe(std::string_view line, std::uint64_t now, Verdict verdict) {
    if (!watchers_.any()) return;
    LineVerdict made = verdict();
    if (made.record) made.stream = LineVerdict::Stream::of(stream_);
    watchers_.line(line, made, now);
}

void Runtime::handle(std::string_view line) {
    const std::uint64_t now = this->now();
    const bool isInput = line.starts_with("EVT input");

    // Input records stay out of the status cache and the relay. Everything else is passed on
    // before it is judged, so relay clients also get a capability line that ends the run below.
    if (!isInput) {
        status_.note(line);
        if (relay_) relay_->send(line);
    }

    if (line.starts_with("EVT capabilities ")) {
        // A capability line without the field counts as single-device firmware, just as one with
        // another value does. The watchers hear of it before the throw.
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
        // A link line that names neither device changes nothing here.
        for (PointerDevice device : {PointerDevice::trackpad, PointerDevice::mouse}) {
            if (!hasField(line, std::string("device=") + pointerDeviceName(device))) continue;
            auto& linked = device == PointerDevice::trackpad ? trackpadLinked_ : mouseLinked_;
            // The device lets go only when a link known to be up drops. An unknown link that is
            // reported down is merely recorded.
            if (linked == true && !connected) letGo(device);
            linked = connected;
        }
        if (publishesStatus) return;
    }

    diagnostic(printable(line));
    // A new pairing makes the bridge close the one it replaces, so only a close that names our
    // device (or names none) ends ours.
    if (line.starts_with("EVT pair.closed")) {
        auto device = fieldValue(line, "device=");
        // While a "mouse" pairing is open, a close with "device=trackpad" leaves it open;
        // "device=mouse", or no device field, clears it, and the end of the run then has no
        // pairing to cancel.
        if (!device || device == pairKind_) pairKind_.reset();
    }
}

void Runtime::handleInput(std::string_view line, std::uint64_t now) {
    // Input that comes before the capability is only told to the watchers: it is not parsed, and
    // it causes neither a reset nor a renewal.
    if (!combined_) {
        observe(line, now, [] { return LineVerdict{.outcome = Outcome::beforeCapability}; });
        return;
    }
    std::optional<InputStreamRecord> record;
    try {
        // Parsing has two ways to give no record: an exception marks a malformed one and costs the
        // stream its token, while an empty result is passed over without a verdict.
        record = InputStreamRecord::parse(line);
    } catch (const InputProtocolError& error) {
        observe(line, now, [&] {
            return LineVerdict{.outcome = Outcome::malformed, .reset = true, .renew = true, .malformed = error.rule()};
        });
        resetInput();
        renewStream();
        diagnostic("Invalid input record discarded.");
        return;
    }
    if (!record) return;

    InputStreamUpdate update = stream_.accept(*record, now);
    // Told before the reset and the renewal, so the watchers see the session that refused the
    // record and not its successor. A record can also be refused without a renewal; then the
    // stream goes on under the same token.
    if (update.renew || !update.record)
        observe(line, now, [&] {
            return LineVerdict{
                .outcome = Outcome::refused, .record = *record, .reset = update.reset, .renew = update.renew};
        });
    if (update.reset) resetInput();
    if (update.renew) {
        renewStream();
        return;
    }
    if (!update.record) return;
    const InputStreamRecord& accepted = *update.record;

    switch (accepted.type) {
    case InputStreamRecord::Case::ready:
        observe(line, now, [&] { return LineVerdict{.outcome = Outcome::ready, .record = accepted, .reset = update.reset}; });
        publishRunning();
        lastAnswer_ = now;
        // renewStream clears this flag, so the message appears once for each stream that becomes
        // ready, not once for the run.
        if (!announced_) {
            diagnostic("Combined input ready. A device starts once it reports nothing held.");
            announced_ = true;
        }
        // Unlike the message above, the pairing is asked for once in the run. Moving the string
        // out leaves the optional engaged, so it needs the explicit reset; without it, the ready
        // record of a renewed stream would send "pair" again.
        if (requestedPair_) {
            pairKind_ = std::move(*requestedPair_);
            requestedPair_.reset();
            send("pair " + *pairKind_);
        }
        break;

    case InputStreamRecord::Case::report: handleReport(line, accepted, now); break;

    case InputStreamRecord::Case::release:
        observe(line, now, [&] { return LineVerdict{.outcome = Outcome::released, .record = accepted}; });
        if (auto device = pointerDeviceFromRaw(accepted.kind)) letGo(*device);
        break;

    case InputStreamRecord::Case::closed:
        break;
    }
}

void Runtime::handleReport(std::string_view line, const InputStreamRecord& accepted, std::uint64_t now) {
    auto device = pointerDeviceFromRaw(accepted.kind);
    if (!device) return;
    const bool trackpad = *device == PointerDevice::trackpad;
    auto& endpoint = trackpad ? nativeTrackpad_ : nativeMouse_;
    bool& armed = trackpad ? nativeArmed_ : mouseArmed_;
    auto& lastTime = trackpad ? nativeLastTime_ : mouseLastTime_;

    // Time and link are set before the frame check, so even a report that is discarded below marks
    // its device as linked, and a later "connected=0" will make it let go.
    lastReport_ = now;
    (trackpad ? trackpadLinked_ : mouseLinked_) = true;

    std::optional<PointerFrame> frame;
    try {
        frame = PointerFrame::check(*device, accepted.id, accepted.bytes.view());
    } catch (const InputDecodeError& error) {
        observe(line, now, [&] {
            return LineVerdict{
                .outcome = Outcome::invalidReport, .record = accepted, .reset = true, .renew = true, .decodeError = error};
        });
        // Both devices let go here, not just the one that sent the bad report, because the whole
        // stream is renewed.
        resetInput();
        renewStream();
        diagnostic(std::string("Invalid ") + pointerDeviceName(*device) + " report discarded.");
        return;
    }
    if (!frame) {
        observe(line, now, [&] { return LineVerdict{.outcome = Outcome::noFrame, .record = accepted}; });
        ++reports_;
        return;
    }
    // A bridge clock that went backwards means the device restarted: let go first.
    const bool wentBack = lastTime && accepted.time < *lastTime;
    // letGo clears the last time through the same member that `lastTime` refers to, so the new
    // time must be stored after it. After 5000, a report at 4000 disarms the device and 4000
    // becomes the time to compare with.
    if (wentBack) letGo(*device);
    lastTime = accepted.time;
    if (!armed) {
        if (frame->held) {
            observe(line, now, [&] {
                return LineVerdict{.outcome = Outcome::waiting, .record = accepted, .timeWentBack = wentBack};
            });
            ++reports_;
            return;
        }
        // The frame that arms the device is itself sent on below; only the held frames before it
        // are kept back.
        armed = true;
    }
    if (endpoint) {
        // The send comes before the verdict, so watchers hear "forwarded" only once it has
        // returned. nativeReports_ counts sends alone, while reports_ also counts the reports that
        // had no frame, were waiting or had no endpoint.
        endpoint->send(accepted.bytes.view());
        ++nativeReports_;
    }
    observe(line, now, [&] {
        return LineVerdict{
            .outcome = endpoint ? Outcome::forwarded : Outcome::checked, .record = accepted, .timeWentBack = wentBack};
    });
    ++reports_;
}

// One device lets go of everything: nothing held on its virtual device, and it waits for a
// report that holds nothing before forwarding again.
void Runtime::letGo(PointerDevice device) {
    const bool trackpad = device == PointerDevice::trackpad;
    if (auto& endpoint = trackpad ? nativeTrackpad_ : nativeMouse_) endpoint->reset();
    (trackpad ? nativeArmed_ : mouseArmed_) = false;
    (trackpad ? nativeLastTime_ : mouseLastTime_).reset();
}

void Runtime::publishRunning() {
    if (!publishesStatus) return;
    HelperStatus status;
    status.state = HelperStatus::State::running;
    status.detail = "Connected to the bridge.";
    status.pid = static_cast<std::int32_t>(getpid());
    status.trackpad = trackpadLinked_;
    status.mouse = mouseLinked_;
    // In a dry run no endpoint is expected, so the field keeps its default instead of telling of a
    // missing driver.
    if (!dryRun_) status.mouseDriver = nativeMouse_ != nullptr;
    status.port = path_;
    if (relay_) status.relay = relay_->path();
    publishStatus(status);
}

void Runtime::resetInput() {
    ++interruptions_;
    // Both devices are disarmed before either endpoint is reset, so a reset that throws cannot
    // leave one of them forwarding.
    nativeArmed_ = mouseArmed_ = false;
    nativeLastTime_.reset();
    mouseLastTime_.reset();
    if (nativeTrackpad_) nativeTrackpad_->reset();
    if (nativeMouse_) nativeMouse_->reset();
}

// Going from token 7 to 9 sends "input off 7" and then, if the bridge offered combined input,
// "input on 9". The session is replaced first, so it already knows the new token and is marked as
// requested when that command goes out.
void Runtime::renewStream() {
    const std::uint32_t old = stream_.token();
    std::uint32_t token;
    do token = drawToken();
    while (token == old);
    stream_ = InputStreamSession(token);
    announced_ = false;
    send("input off " + std::to_string(old));
    if (combined_) {
        stream_.markRequested(now());
        send("input on " + std::to_string(token));
    }
}

} // namespace corvane
