/*
 * Turns the events of a run into stamped text lines and keeps counts between summaries. Each event
 * method builds its text and hands it to write(), which adds the stamp and picks the destination.
 * For a console line, count() files the verdict under its device or under the stream, and
 * describe() words it with help from verdictForms. summary() prints the counts and empties them,
 * so each set of statistics covers the time since the one before.
 */
#include "CorvaneInputCLI/diagnosis/Trace.h"

#include "CorvaneInput/bridge/BridgeSerialPort.h"
#include "CorvaneInputCLI/diagnosis/VerdictForms.h"
#include "CorvaneInputCLI/output/StandardStreams.h"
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
using verdictForms::duration;
using verdictForms::lateness;
using verdictForms::limit;
using verdictForms::refusedLateness;

// Wall-clock time of day with microseconds, so a trace lines up with other logs.
std::string clockText() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm parts{};
    localtime_r(&now.tv_sec, &parts);
    char text[32];
    // The division cuts nanoseconds down to whole microseconds without rounding: 1234567 ns prints
    // as .001234.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06ld", parts.tm_hour, parts.tm_min, parts.tm_sec,
                  now.tv_nsec / 1000);
    return text;
}

const char* deviceName(const InputStreamRecord& record) {
    // A record kind that maps to no pointer device still gets a word, so the line stays readable.
    auto device = pointerDeviceFromRaw(record.kind);
    return device ? pointerDeviceName(*device) : "device";
}

// The short name statistics count a refusal under.
std::string ruleKey(const LineVerdict& verdict, std::uint64_t now) {
    const Rule rule = verdict.stream ? verdict.stream->judgement.rule : Rule::accepted;
    // One rule covers both sides of the clock window. Negative lateness means the record came too
    // soon and is counted as "early"; otherwise the rule's own key is used. The record is read
    // unchecked, so a verdict with this rule must carry one.
    if (rule == Rule::clockWindow && refusedLateness(*verdict.record, verdict.stream->judgement, now) < 0)
        return "early";
    return verdictForms::of(rule).key;
}

std::string refusal(const LineVerdict& verdict, std::uint64_t now) {
    // Needs both the stream and the record in the verdict; neither is checked here.
    const LineVerdict::Stream& stream = *verdict.stream;
    return verdictForms::of(stream.judgement.rule).sentence({*verdict.record, stream.judgement, stream.token, now});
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
    // The switch has no default and returns from each case, so this serves a value outside the
    // cases above.
    return error.what();
}

// What a report that passed its checks carries, after the verdict; nothing for other lines.
std::string decoded(const LineVerdict& verdict) {
    const auto& record = verdict.record;
    // The device comes from the record's kind; no record, or a kind that is no device, adds
    // nothing to the line.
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

Trace::Trace(const std::optional<std::string>& path, std::uint64_t limit,
             std::optional<PrivateFile::Identity> analysed) {
    // Leaving file_ null is what makes write() choose standard error.
    if (!path) return;
    file_ = std::make_unique<OutputFile>(
        *path, OutputFile::Naming{"trace", "--trace-limit"}, limit,
        [limit] { return clockText() + " @ stopped: the limit of " + std::to_string(limit) + " bytes was reached\n"; },
        std::string_view{}, analysed);
}

Trace::~Trace() = default;

std::string Trace::describe(const LineVerdict& verdict, std::uint64_t now) {
    const auto& record = verdict.record;
    std::string head;
    if (record && (record->type == InputStreamRecord::Case::report || record->type == InputStreamRecord::Case::release))
        head = std::string(deviceName(*record)) + " seq " + std::to_string(record->sequence);
    // The lateness joins the device and sequence if there are any, and otherwise stands alone, as
    // for a ready record. A refused record skips it here; its sentence gets the record and the
    // time through refusal().
    if (auto late = lateness(verdict, now); late && verdict.outcome != Outcome::refused)
        head += (head.empty() ? "late " : ", late ") + duration(*late);
    if (!head.empty()) head += ": ";
    const char* wentBack = verdict.timeWentBack ? "bridge time went back: let go; " : "";
    const std::string text = verdictForms::of(verdict.outcome).trace;

    switch (verdict.outcome) {
    case Outcome::other:
    case Outcome::shown:
    case Outcome::link:
    case Outcome::beforeCapability: return text;
    case Outcome::capability: return verdict.singleDevice ? "single-device firmware: the run ends" : text;
    case Outcome::malformed:
        return text + " (" + (verdict.malformed ? InputProtocolError::ruleText(*verdict.malformed) : "?") + ")" +
               consequences(verdict);
    case Outcome::refused: return head + refusal(verdict, now) + consequences(verdict);
    case Outcome::ready: {
        std::string ready = head + text;
        // Null when there is no stream or the judgement holds no expected sequence. Testing it
        // first in the condition below also guards the access to the stream there.
        const auto* moved = verdict.stream ? verdict.stream->judgement.held<InputStreamSession::ExpectedSequence>()
                                           : nullptr;
        if (moved && verdict.stream->judgement.rule == Rule::sequenceGap)
            ready += ", sequence moved from " + std::to_string(moved->sequence) + " to " +
                     std::to_string(record->sequence);
        return ready + consequences(verdict);
    }
    case Outcome::released:
    case Outcome::noFrame: return head + text;
    // The decode error is read unchecked, so this outcome must come with one.
    case Outcome::invalidReport: return head + text + ", " + decodeText(*verdict.decodeError) + "; let go; stream renewed";
    case Outcome::waiting:
    case Outcome::forwarded:
    case Outcome::checked: return head + wentBack + text + decoded(verdict);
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
    // Set by the first start only; a later one leaves the running window and its counts alone.
    if (!windowStart_) windowStart_ = now;
    write("@ open " + escapedForTerminal(path));
}

void Trace::line(std::string_view line, const LineVerdict& verdict, std::uint64_t now) {
    count(verdict, now);
    write("< " + escapedForTerminal(line) + " => " + describe(verdict, now));
}

// The window of the device a report or release came from; none for the stream's own records.
Trace::DeviceWindow* Trace::window(const std::optional<InputStreamRecord>& record) {
    // Ready records are turned away before their kind is looked at, so their discards land in the
    // stream's counts.
    if (!record || record->type == InputStreamRecord::Case::ready) return nullptr;
    const auto device = pointerDeviceFromRaw(record->kind);
    if (!device) return nullptr;
    for (DeviceWindow& window : devices_)
        if (window.device == *device) return &window;
    return nullptr;
}

void Trace::count(const LineVerdict& verdict, std::uint64_t now) {
    DeviceWindow* device = window(verdict.record);
    // Picked once for both discard branches below: a malformed line without a record, for example,
    // counts against the stream.
    std::map<std::string, std::uint64_t>& discards = device ? device->discards : streamDiscards_;
    switch (verdict.outcome) {
    case Outcome::malformed: ++discards["malformed"]; break;
    case Outcome::refused:
        // Refusals under the closed rule are left out of the statistics, though line() still
        // writes them.
        if (verdict.stream && verdict.stream->judgement.rule != Rule::closed) ++discards[ruleKey(verdict, now)];
        break;
    case Outcome::invalidReport: ++discards["invalid-report"]; break;
    case Outcome::noFrame:
    case Outcome::waiting:
    case Outcome::forwarded:
    case Outcome::checked:
        // Without a device there is no window to count in. Reports that were held back or only
        // checked count towards the rate just like forwarded ones.
        if (!device) break;
        ++device->reports;
        if (auto late = lateness(verdict, now)) device->keep(*late);
        break;
    default: break;
    }
}

void Trace::DeviceWindow::keep(std::int64_t late) {
    // Taken before any sampling, so the maximum covers the reports that the stride skips too.
    largest = std::max(largest.value_or(late), late);
    // The count is tested before it grows, so the first report of a window is always kept.
    if (seen++ % stride != 0) return;
    lateness.push_back(late);
    if (lateness.size() <= latenessLimit) return;
    // Every other one goes, and from now on every other one is kept.
    for (std::size_t i = 0; 2 * i < lateness.size(); ++i) lateness[i] = lateness[2 * i];
    // Value 65537 is the first past the limit: indices 0, 2, ... 65536 survive, which is 32769
    // values, and the stride becomes 2. The next one kept is report 65538 counted from zero, so
    // the samples stay evenly spaced.
    lateness.resize((lateness.size() + 1) / 2);
    stride *= 2;
}

void Trace::lostLine(bool overlong, std::uint64_t) {
    // A lost line was never parsed, so no device can be blamed and the stream takes the count.
    ++streamDiscards_[overlong ? "overlong" : "not-utf8"];
    write("< (" +
          (overlong ? "a line longer than " + std::to_string(ConsoleLineFramer::lineLimit) + " bytes"
                    : std::string("a line that is not UTF-8")) +
          ") => discarded; let go; stream renewed");
}

void Trace::sent(std::string_view command, std::uint64_t) { write("> " + escapedForTerminal(command)); }

void Trace::expired(std::uint64_t lastReady, std::uint64_t now) {
    ++streamDiscards_["stale"];
    write("@ stream stale: no ready record for " + duration(static_cast<std::int64_t>(now - lastReady)) + " (limit " +
          limit(InputStreamSession::readyTimeout) + "); let go; stream renewed");
}

void Trace::summary(std::uint64_t now) {
    const std::uint64_t start = windowStart_.value_or(now);
    // Guards the unsigned subtraction and the division below: with no time passed, or no start,
    // the rate prints as 0.0.
    const double seconds = now > start ? static_cast<double>(now - start) / 1e6 : 0.0;
    for (DeviceWindow& device : devices_) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.1f", seconds > 0 ? static_cast<double>(device.reports) / seconds : 0.0);
        std::string text = std::string("stats ") + pointerDeviceName(device.device) + ": " + rate + " reports/s";
        auto& late = device.lateness;
        if (!late.empty()) {
            // Sorting destroys the arrival order keep() relies on when it thins the samples; that
            // does no harm because the window is replaced below.
            std::sort(late.begin(), late.end());
            // The index is cut down to a whole number: with 200 values, p99 is 0.99 * 199 =
            // 197.01, so index 197. The list must not be empty, or size() - 1 would wrap.
            auto at = [&](double share) { return late[static_cast<std::size_t>(share * static_cast<double>(late.size() - 1))]; };
            // The maximum is set whenever a sample exists, since keep() updates it first.
            text += ", late p50 " + duration(at(0.5)) + ", p99 " + duration(at(0.99)) + ", max " + duration(*device.largest);
            if (device.stride > 1) text += " (percentiles of 1 report in " + std::to_string(device.stride) + ")";
        }
        text += "; discards:";
        if (device.discards.empty()) text += " none";
        for (const auto& [rule, times] : device.discards) text += " " + rule + "=" + std::to_string(times);
        write(text);
        // A fresh window also resets the stride, so sampling starts again from every report.
        device = DeviceWindow(device.device);
    }
    // Unlike the devices, which get a line even when idle, the stream is mentioned only when it
    // has discards.
    if (!streamDiscards_.empty()) {
        std::string text = "stats stream; discards:";
        for (const auto& [rule, times] : streamDiscards_) text += " " + rule + "=" + std::to_string(times);
        write(text);
        streamDiscards_.clear();
    }
    // The next window starts where this one ended, so no time is counted twice.
    windowStart_ = now;
}

void Trace::ended(std::string_view error, std::uint64_t) {
    write(error.empty() ? std::string("@ close") : "@ close: " + std::string(error));
}

} // namespace corvane
