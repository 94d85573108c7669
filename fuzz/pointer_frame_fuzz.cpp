// Trackpad and mouse reports: the check must give exactly what the report layouts say
// (frame, no frame, or which error), the device rules alone and the endpoints' encoders must
// agree with it, and the record grammar's report rules must let through exactly the reports
// whose layout the check accepts.
//
// Input: the device's raw value, the report ID, then the payload.
#include "CorvaneInput/stream/InputStreamRecord.h"
#include "CorvaneInput/driver/NativeMouseDevice.h"
#include "CorvaneInput/driver/NativeTrackpadDevice.h"
#include "CorvaneInput/stream/PointerFrame.h"
#include "support/Property.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace {

using namespace corvane;
using corvane::fuzz::require;

enum class Verdict { noFrame, notHeld, held, unsupportedReport, invalidLength, duplicateContact };

Verdict decodeError(InputDecodeError::Case which) {
    switch (which) {
    case InputDecodeError::Case::unsupportedReport: return Verdict::unsupportedReport;
    case InputDecodeError::Case::invalidLength: return Verdict::invalidLength;
    case InputDecodeError::Case::duplicateContact: return Verdict::duplicateContact;
    }
    return Verdict::unsupportedReport;
}

Verdict frameVerdict(bool held) { return held ? Verdict::held : Verdict::notHeld; }

// The trackpad layout: 3-byte header, 9-byte contacts, button in bit 0 of byte 0.
Verdict trackpadLayout(std::span<const std::uint8_t> p) {
    if (p.size() < 3 || p.size() > 138 || (p.size() - 3) % 9 != 0) return Verdict::invalidLength;
    bool held = p[0] & 1;
    bool seen[16] = {};
    for (std::size_t c = 3; c < p.size(); c += 9) {
        const unsigned id = p[c + 8] & 0x0F;
        if (seen[id]) return Verdict::duplicateContact;
        seen[id] = true;
        if (p[c + 4] || p[c + 5] || p[c + 6] || p[c + 7]) held = true;
    }
    return frameVerdict(held);
}

// The mouse layout: a plain 7-byte report, or a 13-byte header and 8-byte contacts.
Verdict mouseLayout(std::span<const std::uint8_t> p) {
    if (p.size() == 7) return frameVerdict((p[0] & 3) != 0);
    if (p.size() < 13 || p.size() > 133 || p.size() % 8 != 5) return Verdict::invalidLength;
    bool held = (p[0] & 3) != 0;
    bool seen[16] = {};
    for (std::size_t c = 13; c < p.size(); c += 8) {
        const unsigned id = ((p[c + 6] & 3u) << 2) | (p[c + 5] >> 6);
        if (seen[id]) return Verdict::duplicateContact;
        seen[id] = true;
        if (p[c + 7] >= 0x10) held = true;
    }
    return frameVerdict(held);
}

Verdict layout(std::uint8_t device, std::uint8_t reportId, std::span<const std::uint8_t> payload) {
    if (reportId == 0x90) return Verdict::noFrame;
    if (device == 2 && reportId == 0x31) return trackpadLayout(payload);
    if (device == 3 && reportId == 0x12) return mouseLayout(payload);
    return Verdict::unsupportedReport;
}

template <typename Decode>
Verdict verdictOf(Decode&& decode) {
    try {
        std::optional<PointerFrame> frame = decode();
        return frame ? frameVerdict(frame->held()) : Verdict::noFrame;
    } catch (const InputDecodeError& error) {
        return decodeError(error.which());
    }
}

bool isFrame(Verdict verdict) { return verdict == Verdict::held || verdict == Verdict::notHeld; }

// What an endpoint would hand the driver, or none when it refuses the payload.
template <typename Encode>
std::optional<std::vector<std::uint8_t>> encoded(Encode&& encode) {
    try {
        const auto command = encode();
        return std::vector<std::uint8_t>(command.bytes().begin(), command.bytes().end());
    } catch (const InputDecodeError&) {
        return std::nullopt;
    }
}

void checkEndpoint(std::optional<std::vector<std::uint8_t>> command, std::span<const std::uint8_t> header,
                   std::span<const std::uint8_t> payload, Verdict rules) {
    require(command.has_value() == isFrame(rules), "an endpoint sends exactly the payloads its device's rules accept");
    if (!command) return;
    require(command->size() == header.size() + payload.size() &&
                std::equal(header.begin(), header.end(), command->begin()) &&
                std::equal(payload.begin(), payload.end(), command->begin() + static_cast<std::ptrdiff_t>(header.size())),
            "an endpoint's frame command is its header followed by the payload unchanged");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t raw = data[0];
    const std::uint8_t reportId = data[1];
    const std::span<const std::uint8_t> payload(data + 2, size - 2);

    // Any raw value, not just the two devices: check must refuse what is no device.
    const auto device = static_cast<PointerDevice>(raw);
    const Verdict checked = verdictOf([&] { return PointerFrame::check(device, reportId, payload); });
    const Verdict expected = layout(raw, reportId, payload);
    require(checked == expected, "check gives what the report layouts say",
            "device " + std::to_string(raw) + ", report " + std::to_string(reportId) + ", " +
                std::to_string(payload.size()) + " bytes");

    const Verdict trackpad = verdictOf([&] { return std::optional(PointerFrame::trackpad(payload)); });
    const Verdict mouse = verdictOf([&] { return std::optional(PointerFrame::mouse(payload)); });
    require(trackpad == trackpadLayout(payload), "the trackpad rules alone follow the trackpad layout");
    require(mouse == mouseLayout(payload), "the mouse rules alone follow the mouse layout");
    checkEndpoint(encoded([&] { return NativeTrackpadDevice::encode(PointerFrame::trackpad(payload)); }),
                  NativeTrackpadDevice::frameCommand, payload, trackpad);
    checkEndpoint(encoded([&] { return NativeMouseDevice::encode(PointerFrame::mouse(payload)); }),
                  NativeMouseDevice::frameCommand, payload, mouse);

    // A report that passed is told on one line with one contact per contact it carries, and
    // shows something held exactly when the rules found it; a report without a frame is not told.
    if (auto kind = pointerDeviceFromRaw(raw); kind && (isFrame(checked) || checked == Verdict::noFrame)) {
        const std::string text = PointerFrame::describe(*kind, reportId, payload);
        std::size_t contacts = 0, touching = 0;
        for (std::size_t at = text.find(", contact "); at != std::string::npos; at = text.find(", contact ", at + 1))
            ++contacts;
        for (std::size_t at = text.find(" touching"); at != std::string::npos; at = text.find(" touching", at + 1))
            ++touching;
        const std::size_t header = *kind == PointerDevice::trackpad ? 3 : 13, width = *kind == PointerDevice::trackpad ? 9 : 8;
        const bool pressed = text.starts_with("button down") || text.starts_with("button 1") ||
                             text.starts_with("button 2") || text.starts_with("buttons 1 and 2");
        require(text.find('\n') == std::string::npos, "a described report is one line");
        require(checked == Verdict::noFrame ? text.empty()
                                            : contacts == (payload.size() > header ? (payload.size() - header) / width : 0),
                "a described report names each contact it carries, and a report without a frame is not described");
        require(checked == Verdict::noFrame || (pressed || touching > 0) == (checked == Verdict::held),
                "a described report shows something held exactly when the rules found it");
    }

    // A report line of a real device kind: the grammar lets it through exactly when its
    // length fits the layout (duplicate contacts are the check's business alone).
    if (auto kind = pointerDeviceFromRaw(raw); kind && !payload.empty() && payload.size() <= ReportBytes::capacity) {
        bool parsed = true;
        try {
            parsed = InputStreamRecord::parse(InputStreamRecord::report(1, 0, 0, raw, reportId, payload).format()).has_value();
        } catch (const InputProtocolError&) {
            parsed = false;
        }
        const bool layoutFits = reportId == 0x90 ? payload.size() == 2
                                                 : checked != Verdict::unsupportedReport && checked != Verdict::invalidLength;
        require(parsed == layoutFits, "the record grammar accepts a report exactly when its layout fits",
                "device " + std::to_string(raw) + ", report " + std::to_string(reportId) + ", " +
                    std::to_string(payload.size()) + " bytes");
    }
    return 0;
}
