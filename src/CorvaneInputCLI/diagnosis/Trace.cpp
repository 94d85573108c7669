#include "CorvaneInputCLI/diagnosis/Trace.h"

#include "CorvaneInput/bridge/BridgeSerialPort.h"
#include "CorvaneInputCLI/process/Process.h"
#include "CorvaneInputCLI/output/TerminalText.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <limits>
#include <unistd.h>

namespace corvane {

namespace {

using Rule = InputStreamSession::Rule;
using Outcome = LineVerdict::Outcome;

// Wall-clock time of day with microseconds, so a trace lines up with other logs.
std::string clockText() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm parts{};
    localtime_r(&now.tv_sec, &parts);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06ld", parts.tm_hour, parts.tm_min, parts.tm_sec,
                  now.tv_nsec / 1000);
    return text;
}

std::string ms(std::int64_t micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(micros) / 1000.0);
    return text;
}

// One of the session's limits, in whole milliseconds.
std::string limitMs(std::uint64_t micros) { return std::to_string(micros / 1000) + " ms"; }

// Arrival minus the host time the clock offset maps the bridge time to.
std::int64_t lateness(std::uint64_t time, std::int64_t offset, std::uint64_t now) {
    return static_cast<std::int64_t>(now) - (static_cast<std::int64_t>(time) + offset);
}

// A delivered record's lateness, under the session's current offset.
std::optional<std::int64_t> lateness(const LineVerdict& verdict, std::uint64_t now) {
    if (!verdict.record || !verdict.session || !verdict.session->clockOffset()) return std::nullopt;
    return lateness(verdict.record->time, *verdict.session->clockOffset(), now);
}

// The lateness of a record the clock window refused, under the offset the session held it
// against: a refused ready record has already reset the session and its offset with it.
std::int64_t refusedLateness(const LineVerdict& verdict, std::uint64_t now) {
    return lateness(verdict.record->time, static_cast<std::int64_t>(verdict.session->ruleDetail()), now);
}

const char* deviceName(const InputStreamRecord& record) {
    auto device = pointerDeviceFromRaw(record.kind);
    return device ? pointerDeviceName(*device) : "device";
}

// The short name statistics count a refusal under.
std::string ruleKey(const LineVerdict& verdict, std::uint64_t now) {
    switch (verdict.session ? verdict.session->rule() : Rule::accepted) {
    case Rule::accepted: return "accepted";
    case Rule::otherToken: return "token";
    case Rule::invalidated: return "ended";
    case Rule::notReady: return "not-ready";
    case Rule::stale: return "stale";
    case Rule::timeRange: return "time-range";
    case Rule::timeBackwards: return "time-back";
    case Rule::clockWindow: return refusedLateness(verdict, now) < 0 ? "early" : "late";
    case Rule::firstReadyLate: return "first-ready";
    case Rule::sequenceExhausted: return "sequence-end";
    case Rule::sequenceGap: return "sequence";
    case Rule::closed: return "closed";
    }
    return "other";
}

std::string refusal(const LineVerdict& verdict, std::uint64_t now) {
    const InputStreamSession& session = *verdict.session;
    const InputStreamRecord& record = *verdict.record;
    const std::uint64_t detail = session.ruleDetail();
    switch (session.rule()) {
    case Rule::accepted: return "accepted";
    case Rule::otherToken:
        return "ignored: token " + std::to_string(detail) + " expected, got " + std::to_string(record.token);
    case Rule::invalidated: return "discarded: this stream already ended";
    case Rule::notReady: return "ignored: no ready record yet for this stream";
    case Rule::stale:
        return "discarded: stale, the last ready record came " +
               ms(static_cast<std::int64_t>(now - detail)) + " before (limit " +
               limitMs(InputStreamSession::readyTimeout) + ")";
    case Rule::timeRange: return "discarded: bridge time " + std::to_string(record.time) + " is out of range";
    case Rule::timeBackwards:
        return "discarded: bridge time went back from " + std::to_string(detail) + " to " +
               std::to_string(record.time);
    case Rule::clockWindow: {
        const std::int64_t late = refusedLateness(verdict, now);
        if (late >= 0)
            return "discarded: late by " + ms(late) + ", past the limit of " + limitMs(InputStreamSession::lateTolerance);
        return "discarded: early by " + ms(-late) + ", past the limit of " + limitMs(InputStreamSession::earlyTolerance);
    }
    case Rule::firstReadyLate:
        return "discarded: first ready record " + ms(static_cast<std::int64_t>(now) - static_cast<std::int64_t>(detail)) +
               " after the request (limit " + limitMs(InputStreamSession::firstReadyWindow) + ")";
    case Rule::sequenceExhausted:
        return "discarded: sequence " + std::to_string(std::numeric_limits<std::uint32_t>::max()) + " has no successor";
    case Rule::sequenceGap:
        return "discarded: sequence " + std::to_string(detail) + " expected, got " + std::to_string(record.sequence);
    case Rule::closed: return "the bridge closed the stream";
    }
    return "refused";
}

std::string decodeText(const InputDecodeError& error) {
    char id[8];
    switch (error.which()) {
    case InputDecodeError::Case::unsupportedReport:
        std::snprintf(id, sizeof id, "0x%02zx", error.value());
        return std::string("report ID ") + id + " is not the device's";
    case InputDecodeError::Case::invalidLength:
        return "a payload of " + std::to_string(error.value()) + " bytes is no whole number of contacts";
    case InputDecodeError::Case::duplicateContact:
        return "duplicate contact identifier at payload byte " + std::to_string(error.value());
    }
    return error.what();
}

// What a report that passed its checks carries, after the verdict; nothing for other lines.
std::string decoded(const LineVerdict& verdict) {
    const InputStreamRecord* record = verdict.record;
    const auto device = record ? pointerDeviceFromRaw(record->kind) : std::nullopt;
    if (!device) return {};
    std::string text = PointerFrame::describe(*device, record->id, record->bytes.view());
    return text.empty() ? text : " | " + text;
}

std::string consequences(const LineVerdict& verdict) {
    std::string text;
    if (verdict.reset) text += "; let go";
    if (verdict.renew) text += "; stream renewed";
    return text;
}

} // namespace

Trace::Trace(const std::optional<std::string>& path, std::uint64_t limit) {
    if (!path) return;
    file_ = std::make_unique<OutputFile>(*path, OutputFile::Naming{"trace", "--trace-limit"}, limit, [limit] {
        return clockText() + " @ stopped: the limit of " + std::to_string(limit) + " bytes was reached\n";
    });
}

Trace::~Trace() = default;

std::string Trace::describe(const LineVerdict& verdict, std::uint64_t now) {
    const InputStreamRecord* record = verdict.record;
    std::string head;
    if (record && (record->type == InputStreamRecord::Case::report || record->type == InputStreamRecord::Case::release))
        head = std::string(deviceName(*record)) + " seq " + std::to_string(record->sequence);
    if (auto late = lateness(verdict, now); late && verdict.outcome != Outcome::refused)
        head += (head.empty() ? "late " : ", late ") + ms(*late);
    if (!head.empty()) head += ": ";
    const char* wentBack = verdict.timeWentBack ? "bridge time went back: let go; " : "";

    switch (verdict.outcome) {
    case Outcome::other: return "cached for the setup app";
    case Outcome::capability:
        return verdict.singleDevice ? "single-device firmware: the run ends" : "combined input offered";
    case Outcome::shown: return "shown";
    case Outcome::link: return "link state";
    case Outcome::beforeCapability: return "ignored: no combined-input capability yet";
    case Outcome::malformed:
        return std::string("discarded: malformed record (") + (verdict.malformedRule ? verdict.malformedRule : "?") +
               ")" + consequences(verdict);
    case Outcome::refused: return head + refusal(verdict, now) + consequences(verdict);
    case Outcome::ready: {
        std::string text = head + "ready";
        if (verdict.session && verdict.session->rule() == Rule::sequenceGap)
            text += ", sequence moved from " + std::to_string(verdict.session->ruleDetail()) + " to " +
                    std::to_string(record->sequence);
        return text + consequences(verdict);
    }
    case Outcome::released: return head + "released: let go";
    case Outcome::invalidReport:
        return head + "discarded: invalid report, " + decodeText(*verdict.decodeError) + "; let go; stream renewed";
    case Outcome::noFrame: return head + "counted, no frame (report 0x90)";
    case Outcome::waiting:
        return head + wentBack + "counted, not sent: waiting for a report with nothing held" + decoded(verdict);
    case Outcome::forwarded: return head + wentBack + "forwarded" + decoded(verdict);
    case Outcome::checked: return head + wentBack + "checked, not sent" + decoded(verdict);
    }
    return "?";
}

void Trace::write(std::string text) {
    text = (stamp_ ? stamp_() : clockText()) + " " + text;
    // Standard error goes through the helper's one writer, which never waits for the terminal
    // (and cuts a line at 510 bytes); a file takes whole lines.
    if (!file_) {
        diagnostic(text, true);
        return;
    }
    // A line the file does not take is lost: the trace never stops the helper.
    text += '\n';
    (void)file_->write(text);
}

void Trace::started(std::string_view path, std::uint64_t now) {
    if (!windowStart_) windowStart_ = now;
    write("@ open " + escapedForTerminal(path));
}

void Trace::line(std::string_view line, const LineVerdict& verdict, std::uint64_t now) {
    count(verdict, now);
    write("< " + escapedForTerminal(line) + " => " + describe(verdict, now));
}

// The window of the device a report or release came from; none for the stream's own records.
Trace::DeviceWindow* Trace::window(const InputStreamRecord* record) {
    if (!record || record->type == InputStreamRecord::Case::ready) return nullptr;
    const auto device = pointerDeviceFromRaw(record->kind);
    if (!device) return nullptr;
    for (DeviceWindow& window : devices_)
        if (window.device == *device) return &window;
    return nullptr;
}

void Trace::count(const LineVerdict& verdict, std::uint64_t now) {
    DeviceWindow* device = window(verdict.record);
    std::map<std::string, std::uint64_t>& discards = device ? device->discards : streamDiscards_;
    switch (verdict.outcome) {
    case Outcome::malformed: ++discards["malformed"]; break;
    case Outcome::refused:
        if (verdict.session && verdict.session->rule() != Rule::closed) ++discards[ruleKey(verdict, now)];
        break;
    case Outcome::invalidReport: ++discards["invalid-report"]; break;
    case Outcome::noFrame:
    case Outcome::waiting:
    case Outcome::forwarded:
    case Outcome::checked:
        if (!device) break;
        ++device->reports;
        if (auto late = lateness(verdict, now)) device->lateness.push_back(*late);
        break;
    default: break;
    }
}

void Trace::lostLine(bool overlong, std::uint64_t) {
    ++streamDiscards_[overlong ? "overlong" : "not-utf8"];
    write("< (" +
          (overlong ? "a line longer than " + std::to_string(ConsoleLineFramer::lineLimit) + " bytes"
                    : std::string("a line that is not UTF-8")) +
          ") => discarded; let go; stream renewed");
}

void Trace::sent(std::string_view command, std::uint64_t) { write("> " + escapedForTerminal(command)); }

void Trace::expired(std::uint64_t lastReady, std::uint64_t now) {
    ++streamDiscards_["stale"];
    write("@ stream stale: no ready record for " + ms(static_cast<std::int64_t>(now - lastReady)) + " (limit " +
          limitMs(InputStreamSession::readyTimeout) + "); let go; stream renewed");
}

void Trace::summary(std::uint64_t now) {
    const std::uint64_t start = windowStart_.value_or(now);
    const double seconds = now > start ? static_cast<double>(now - start) / 1e6 : 0.0;
    for (DeviceWindow& device : devices_) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.1f", seconds > 0 ? static_cast<double>(device.reports) / seconds : 0.0);
        std::string text = std::string("stats ") + pointerDeviceName(device.device) + ": " + rate + " reports/s";
        auto& late = device.lateness;
        if (!late.empty()) {
            std::sort(late.begin(), late.end());
            auto at = [&](double share) { return late[static_cast<std::size_t>(share * static_cast<double>(late.size() - 1))]; };
            text += ", late p50 " + ms(at(0.5)) + ", p99 " + ms(at(0.99)) + ", max " + ms(late.back());
        }
        text += "; discards:";
        if (device.discards.empty()) text += " none";
        for (const auto& [rule, times] : device.discards) text += " " + rule + "=" + std::to_string(times);
        write(text);
        device = DeviceWindow(device.device);
    }
    if (!streamDiscards_.empty()) {
        std::string text = "stats stream; discards:";
        for (const auto& [rule, times] : streamDiscards_) text += " " + rule + "=" + std::to_string(times);
        write(text);
        streamDiscards_.clear();
    }
    windowStart_ = now;
}

void Trace::ended(std::string_view error, std::uint64_t) {
    write(error.empty() ? std::string("@ close") : "@ close: " + std::string(error));
}

} // namespace corvane
