/*
 * Takes parsed input records through the stream session and a lane per device to the virtual
 * devices, answering each with a verdict. The session judges a record first; an accepted report
 * then has its frame checked, and its lane forwards nothing until a frame that holds nothing has
 * armed it. A reset is carried out here before the verdict is returned, while a renewal is only
 * asked for: the caller must follow up with renew, which replaces both token and session.
 */
#include "CorvaneInputCLI/runtime/Forwarder.h"

#include <string>

namespace corvane {

namespace {

using Outcome = ForwardVerdict::Outcome;

} // namespace

// The first token is drawn through tokens_ while the members are initialised, so tokens_ must stay
// declared ahead of session_.
Forwarder::Forwarder(DeviceEndpoints endpoints, TokenSource tokens, BridgeCommands& commands)
    : tokens_(std::move(tokens)), commands_(commands), session_(drawToken(0)) {
    trackpad_.endpoint = std::move(endpoints.trackpad);
    mouse_.endpoint = std::move(endpoints.mouse);
}

std::uint32_t Forwarder::drawToken(std::uint32_t other) {
    std::uint32_t token;
    // Loops until the source yields a usable value, so a source that kept returning 0 or the old
    // token would never let this finish.
    do token = tokens_();
    while (token == 0 || token == other);
    return token;
}

ForwardVerdict Forwarder::handle(const InputStreamRecord& record, std::uint64_t now) {
    const InputStreamUpdate update = session_.accept(record, now);
    if (update.reset) resetInput();
    if (update.renew || !update.record)
        return {.outcome = Outcome::refused, .reset = update.reset, .renew = update.renew};

    switch (update.record->type) {
    case InputStreamRecord::Case::ready: return {.outcome = Outcome::ready, .reset = update.reset};
    case InputStreamRecord::Case::report: return report(*update.record, now);
    case InputStreamRecord::Case::release:
        if (auto device = pointerDeviceFromRaw(record.kind)) laneOf(*device).letGo();
        return {.outcome = Outcome::released};
    case InputStreamRecord::Case::closed: break;
    }
    return {.outcome = Outcome::closed};
}

ForwardVerdict Forwarder::report(const InputStreamRecord& record, std::uint64_t now) {
    const auto device = pointerDeviceFromRaw(record.kind);
    if (!device) return {.outcome = Outcome::unknownDevice};
    DeviceLane& lane = laneOf(*device);
    lastReport_ = now;
    lane.linked = true;

    std::optional<PointerFrame> frame;
    try {
        frame = PointerFrame::check(*device, record.id, record.bytes.view());
    } catch (const InputDecodeError& error) {
        resetInput();
        return {.outcome = Outcome::invalidReport, .reset = true, .renew = true, .decodeError = error};
    }
    if (!frame) {
        ++reports_;
        return {.outcome = Outcome::noFrame};
    }

    // A bridge clock that went backwards means the device restarted: let go first.
    const bool wentBack = lane.lastTime && record.time < *lane.lastTime;
    // With a last time of 5000, a report at 4000 disarms the lane; it is sent only if its own
    // frame holds nothing, otherwise it waits. An equal time does not count as going back.
    if (wentBack) lane.letGo();
    lane.lastTime = record.time;
    if (!lane.armed) {
        if (frame->held()) {
            ++reports_;
            return {.outcome = Outcome::waiting, .timeWentBack = wentBack};
        }
        lane.armed = true;
    }
    if (!lane.endpoint) {
        ++reports_;
        return {.outcome = Outcome::checked, .timeWentBack = wentBack};
    }
    // Counted after the send, so a send that throws adds to neither counter.
    lane.endpoint->send(*frame);
    ++sent_;
    ++reports_;
    return {.outcome = Outcome::forwarded, .timeWentBack = wentBack};
}

ForwardVerdict Forwarder::tick(std::uint64_t now) {
    const InputStreamUpdate update = session_.tick(now);
    if (update.reset) resetInput();
    if (!update.reset && !update.renew) return {};
    return {.outcome = Outcome::expired, .reset = update.reset, .renew = update.renew};
}

void Forwarder::requestInput(std::uint64_t now) {
    session_.markRequested(now);
    commands_.send("input on " + std::to_string(session_.token()));
}

void Forwarder::renew(std::uint64_t now, bool combined) {
    // The old token is kept before the session is replaced, because "input off" must name the old
    // stream and "input on" the new one.
    const std::uint32_t old = session_.token();
    session_ = InputStreamSession(drawToken(old));
    commands_.send("input off " + std::to_string(old));
    if (combined) requestInput(now);
}

void Forwarder::resetInput() {
    ++interruptions_;
    for (DeviceLane* each : {&trackpad_, &mouse_}) each->letGo();
}

void Forwarder::linked(PointerDevice device, bool connected) {
    DeviceLane& lane = laneOf(device);
    // Only a link known to be up can drop: with the link still unknown, a first "not connected" is
    // just recorded.
    if (lane.linked == true && !connected) lane.letGo();
    lane.linked = connected;
}

void Forwarder::neutralise() {
    // Both are tried; the first failure is the one told.
    std::exception_ptr failure;
    for (DeviceLane* each : {&trackpad_, &mouse_}) {
        if (!each->endpoint) continue;
        try {
            each->endpoint->reset();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

} // namespace corvane
