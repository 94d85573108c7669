// The analysed session drawn as one HTML page.
#include "CorvaneInputCLI/diagnosis/HtmlReport.h"

#include "CorvaneInput/stream/PointerFrame.h"
#include "CorvaneInputCLI/diagnosis/VerdictForms.h"
#include "CorvaneInputCLI/process/RuntimeError.h"
#include "CorvaneInputCLI/process/StopSignal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace corvane {

namespace {

// All of `page`, waiting for a reader that is slow; a stop leaves the rest.
void writeWhole(PrivateFile& file, const std::string& path, std::string_view page) {
    while (!page.empty()) {
        const ssize_t count = ::write(file.descriptor(), page.data(), page.size());
        if (count > 0) {
            page.remove_prefix(static_cast<std::size_t>(count));
        } else if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (stopSignal != 0) return;
            pollfd entry{file.descriptor(), POLLOUT, 0};
            (void)::poll(&entry, 1, 100);
        } else {
            throw RuntimeError("Cannot write the report " + path + ": " + std::strerror(count == 0 ? ENOSPC : errno));
        }
    }
}

using Outcome = LineVerdict::Outcome;
using Rule = InputStreamSession::Rule;

// Bins, marks and bands the picture keeps at most; beyond them it only counts.
constexpr std::size_t binLimit = 4096;
constexpr std::size_t markLimit = 5000;
// Bytes of a text the page shows at most: a recording may carry paths of any length.
constexpr std::size_t textLimit = 200;

// `text` within textLimit, cut on a character's start; `cut` is set when it had to be.
std::string within(std::string_view text, bool& cut) {
    if (text.size() <= textLimit) return std::string(text);
    std::size_t end = textLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    cut = true;
    return std::string(text.substr(0, end)) + "...";
}

// A colour per discard rule, the same on every page.
const char* ruleColour(const std::string& rule) {
    static const char* const palette[] = {"#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
                                          "#bcbd22", "#17becf", "#ff7f0e", "#2ca02c", "#1f77b4"};
    std::size_t hash = 0;
    for (char c : rule) hash = hash * 31 + static_cast<unsigned char>(c);
    return palette[hash % (sizeof palette / sizeof *palette)];
}

std::string escapeHtml(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
        }
    }
    return out;
}

std::string number(double value, int decimals = 1) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string seconds(std::uint64_t micros) { return number(static_cast<double>(micros) / 1e6, 3) + " s"; }

// The middle of a lateness bucket, in ms.
double bucketMs(int bucket) {
    constexpr int fine = 40;
    if (bucket < fine) return -20.0 + bucket + 0.5;
    if (bucket < fine + 28) return 20.0 + 10.0 * (bucket - fine) + 5.0;
    return 310.0;
}

int bucketOf(std::int64_t micros) {
    const double ms = static_cast<double>(micros) / 1000.0;
    if (ms < -20) return 0;
    if (ms < 20) return static_cast<int>(ms + 20);
    if (ms < 300) return 40 + static_cast<int>((ms - 20) / 10);
    return 68;
}

} // namespace

HtmlReport::Bin& HtmlReport::bin(std::uint64_t now) {
    while (now / binWidth_ >= binLimit) {
        // Twice as wide: neighbours merge, so the page stays the same size for any length.
        std::vector<Bin> merged((bins_.size() + 1) / 2);
        for (std::size_t i = 0; i < bins_.size(); ++i)
            for (int d = 0; d < 2; ++d) {
                merged[i / 2].devices[d].reports += bins_[i].devices[d].reports;
                for (int b = 0; b < buckets; ++b) merged[i / 2].devices[d].lateness[b] += bins_[i].devices[d].lateness[b];
            }
        bins_ = std::move(merged);
        binWidth_ *= 2;
    }
    const std::size_t index = now / binWidth_;
    if (bins_.size() <= index) bins_.resize(index + 1);
    return bins_[index];
}

void HtmlReport::mark(std::string kind, std::string text, std::uint64_t now) {
    end_ = std::max(end_, now);
    if (markers_.size() >= markLimit) {
        ++dropped_;
        return;
    }
    markers_.push_back({now, std::move(kind), within(text, textsCut_)});
}

void HtmlReport::discard(int lane, const std::string& rule, std::uint64_t now) {
    ++rules_[rule];
    if (discards_.size() >= markLimit) {
        ++dropped_;
        return;
    }
    discards_.push_back({now, lane, rule});
}

void HtmlReport::hold(int device, bool held, std::uint64_t now) {
    auto& since = heldSince_[device];
    if (held && !since) since = now;
    if (!held && since) {
        if (bands_[device].size() < markLimit)
            bands_[device].push_back({*since, now});
        else
            ++dropped_;
        since.reset();
    }
}

void HtmlReport::letGoAll(std::uint64_t now) {
    hold(0, false, now);
    hold(1, false, now);
}

// The page's time starts with the first connection, whatever clock the run keeps.
std::uint64_t HtmlReport::since(std::uint64_t now) const { return now - std::min(now, origin_.value_or(now)); }

void HtmlReport::started(std::string_view path, std::uint64_t now) {
    if (!origin_) origin_ = now;
    mark("connection", "connected to " + std::string(path.substr(0, 2 * textLimit)), since(now));
}

void HtmlReport::ended(std::string_view error, std::uint64_t live) {
    const std::uint64_t now = since(live);
    letGoAll(now);
    mark("end", error.empty() ? "run ended" : "run ended: " + std::string(error), now);
}

void HtmlReport::expired(std::uint64_t lastReady, std::uint64_t live) {
    const std::uint64_t now = since(live);
    letGoAll(now);
    mark("pause", "input paused: no ready record for " + number(static_cast<double>(live - lastReady) / 1000.0) +
                      " ms (limit " + verdictForms::limit(InputStreamSession::readyTimeout) + "); stream renewed",
         now);
}

void HtmlReport::lostLine(bool overlong, std::uint64_t live) {
    const std::uint64_t now = since(live);
    letGoAll(now);
    discard(2, overlong ? "line too long" : "line not UTF-8", now);
    mark("renewal", std::string("stream renewed: ") + (overlong ? "a line too long" : "a line not UTF-8"), now);
}

void HtmlReport::line(std::string_view, const LineVerdict& verdict, std::uint64_t live) {
    const std::uint64_t now = since(live);
    end_ = std::max(end_, now);
    ++outcomes_[verdictForms::of(verdict.outcome).name];
    const auto& record = verdict.record;
    const auto device = record ? pointerDeviceFromRaw(record->kind) : std::nullopt;
    const int lane = device ? (*device == PointerDevice::trackpad ? 0 : 1) : 2;

    if (verdict.reset) letGoAll(now);
    std::string reason;
    switch (verdict.outcome) {
    case Outcome::malformed:
        reason = std::string("malformed record") +
                 (verdict.malformed ? std::string(": ") + InputProtocolError::ruleText(*verdict.malformed) : "");
        discard(2, "malformed record", now);
        break;
    case Outcome::invalidReport:
        reason = "invalid report";
        discard(lane, "invalid report", now);
        break;
    case Outcome::refused:
        if (verdict.stream && verdict.stream->judgement.rule != Rule::otherToken &&
            verdict.stream->judgement.rule != Rule::notReady) {
            reason = verdictForms::of(verdict.stream->judgement.rule).name;
            discard(lane, reason, now);
        }
        break;
    case Outcome::released:
        if (lane < 2) hold(lane, false, now);
        break;
    case Outcome::checked:
    case Outcome::forwarded:
    case Outcome::waiting:
    case Outcome::noFrame:
        if (lane < 2) {
            if (verdict.timeWentBack) hold(lane, false, now);
            auto frame = PointerFrame::check(*device, record->id, record->bytes.view());
            if (verdict.outcome != Outcome::waiting) hold(lane, frame && frame->held(), now);
            DeviceBin& counts = bin(now).devices[lane];
            ++counts.reports;
            if (const auto late = verdictForms::lateness(verdict, live)) {
                ++counts.lateness[bucketOf(*late)];
                if (!worstLate_[lane] || *late > *worstLate_[lane]) worstLate_[lane] = *late;
            }
            if (lastReport_[lane]) longestGap_[lane] = std::max(longestGap_[lane], now - *lastReport_[lane]);
            lastReport_[lane] = now;
        }
        break;
    default: break;
    }
    if (verdict.renew) mark("renewal", "stream renewed" + (reason.empty() ? "" : ": " + reason), now);
}

void HtmlReport::write(PrivateFile& file, const std::string& path, const std::string& source) const {
    constexpr double left = 80, width = 1000, right = left + width;
    constexpr double rateTop = 40, rateBottom = 200, lateTop = 240, lateBottom = 440, laneTop = 480, laneHeight = 24;
    constexpr double bottom = laneTop + 3 * laneHeight + 10;
    const double duration = static_cast<double>(std::max<std::uint64_t>(end_, 1));
    auto x = [&](double micros) { return left + width * micros / duration; };
    const char* colours[2] = {"#1f77b4", "#ff7f0e"};
    const char* names[2] = {"trackpad", "mouse"};
    const double binSeconds = static_cast<double>(binWidth_) / 1e6;

    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1120\" height=\"" + number(bottom + 40, 0) +
                      "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    // Time axis, with a tick at a round number of seconds.
    double step = 1;
    while (duration / 1e6 / step > 12) step *= (step == 1 || step == 10 || step == 100) ? 5 : 2;
    for (double t = 0; t * 1e6 <= duration; t += step) {
        svg += "<line x1=\"" + number(x(t * 1e6)) + "\" y1=\"" + number(rateTop) + "\" x2=\"" + number(x(t * 1e6)) +
               "\" y2=\"" + number(bottom) + "\" stroke=\"#eee\"/>";
        svg += "<text x=\"" + number(x(t * 1e6)) + "\" y=\"" + number(bottom + 14) + "\" text-anchor=\"middle\">" +
               number(t, step < 1 ? 1 : 0) + " s</text>\n";
    }

    // Reports per second.
    double peak = 1;
    for (const Bin& b : bins_)
        for (const DeviceBin& d : b.devices) peak = std::max(peak, d.reports / binSeconds);
    svg += "<text x=\"" + number(left) + "\" y=\"" + number(rateTop - 8) +
           "\" font-weight=\"bold\">Reports per second (peak " + number(peak, 0) + ")</text>\n";
    svg += "<rect x=\"" + number(left) + "\" y=\"" + number(rateTop) + "\" width=\"" + number(width) + "\" height=\"" +
           number(rateBottom - rateTop) + "\" fill=\"none\" stroke=\"#999\"/>\n";
    for (int d = 0; d < 2; ++d) {
        std::string points;
        for (std::size_t i = 0; i < bins_.size(); ++i) {
            const double y = rateBottom - (rateBottom - rateTop) * (bins_[i].devices[d].reports / binSeconds) / peak;
            points += number(x(static_cast<double>(i * binWidth_))) + "," + number(y) + " " +
                      number(x(static_cast<double>((i + 1) * binWidth_))) + "," + number(y) + " ";
        }
        svg += "<polyline fill=\"none\" stroke=\"" + std::string(colours[d]) + "\" points=\"" + points + "\"><title>" +
               names[d] + " reports per second</title></polyline>\n";
    }

    // Lateness p50 and p99 against the limits.
    constexpr double lateLow = -20, lateHigh = 320;
    auto yLate = [&](double ms) { return lateBottom - (lateBottom - lateTop) * (ms - lateLow) / (lateHigh - lateLow); };
    svg += "<text x=\"" + number(left) + "\" y=\"" + number(lateTop - 8) +
           "\" font-weight=\"bold\">Lateness, ms: p50 (solid) and p99 (dotted) per " + number(binSeconds, 0) +
           " s; limits " + verdictForms::limit(InputStreamSession::lateTolerance) + " late, " +
           verdictForms::limit(InputStreamSession::earlyTolerance) + " early</text>\n";
    svg += "<rect x=\"" + number(left) + "\" y=\"" + number(lateTop) + "\" width=\"" + number(width) + "\" height=\"" +
           number(lateBottom - lateTop) + "\" fill=\"none\" stroke=\"#999\"/>\n";
    const double lateLimit = static_cast<double>(InputStreamSession::lateTolerance) / 1000.0;
    const double earlyLimit = static_cast<double>(InputStreamSession::earlyTolerance) / 1000.0;
    for (double ms : {lateLimit, -earlyLimit, 0.0}) {
        svg += "<line x1=\"" + number(left) + "\" y1=\"" + number(yLate(ms)) + "\" x2=\"" + number(right) + "\" y2=\"" +
               number(yLate(ms)) + "\" stroke=\"" + (ms == 0 ? "#ccc" : "#d62728") + "\" stroke-dasharray=\"4 3\"/>";
        if (ms != 0)
            svg += "<text x=\"" + number(left - 4) + "\" y=\"" + number(yLate(ms) + 4) + "\" text-anchor=\"end\">" +
                   number(ms, 0) + "</text>\n";
    }
    for (int d = 0; d < 2; ++d)
        for (double quantile : {0.5, 0.99}) {
            std::string points;
            for (std::size_t i = 0; i < bins_.size(); ++i) {
                const DeviceBin& counts = bins_[i].devices[d];
                std::uint64_t total = 0;
                for (auto c : counts.lateness) total += c;
                if (total == 0) continue;
                std::uint64_t seen = 0;
                int b = 0;
                for (; b < buckets; ++b) {
                    seen += counts.lateness[b];
                    if (static_cast<double>(seen) >= quantile * static_cast<double>(total)) break;
                }
                // A step across the bin, so a single bin shows too.
                const std::string y = number(yLate(bucketMs(std::min(b, buckets - 1))));
                points += number(x(static_cast<double>(i * binWidth_))) + "," + y + " " +
                          number(x(static_cast<double>((i + 1) * binWidth_))) + "," + y + " ";
            }
            svg += "<polyline fill=\"none\" stroke=\"" + std::string(colours[d]) + "\"" +
                   (quantile > 0.5 ? " stroke-dasharray=\"2 2\"" : "") + " points=\"" + points + "\"><title>" + names[d] +
                   " lateness p" + (quantile > 0.5 ? "99" : "50") + "</title></polyline>\n";
        }

    // Held bands and discards, one lane per device and one for the stream.
    const char* laneNames[3] = {"trackpad", "mouse", "stream"};
    svg += "<text x=\"" + number(left) + "\" y=\"" + number(laneTop - 8) +
           "\" font-weight=\"bold\">Held (bands) and discards (marks, coloured by rule)</text>\n";
    for (int lane = 0; lane < 3; ++lane) {
        const double top = laneTop + lane * laneHeight;
        svg += "<text x=\"" + number(left - 4) + "\" y=\"" + number(top + 15) + "\" text-anchor=\"end\">" +
               laneNames[lane] + "</text><rect x=\"" + number(left) + "\" y=\"" + number(top) + "\" width=\"" +
               number(width) + "\" height=\"" + number(laneHeight - 4) + "\" fill=\"#f7f7f7\"/>\n";
        if (lane == 2) continue;
        auto band = [&](std::uint64_t from, std::uint64_t to) {
            svg += "<rect x=\"" + number(x(static_cast<double>(from))) + "\" y=\"" + number(top + 2) + "\" width=\"" +
                   number(std::max(1.0, x(static_cast<double>(to)) - x(static_cast<double>(from)))) + "\" height=\"" +
                   number(laneHeight - 8) + "\" fill=\"" + colours[lane] + "\" opacity=\"0.6\"><title>" +
                   laneNames[lane] + " held " + seconds(from) + " to " + seconds(to) + "</title></rect>\n";
        };
        for (const auto& [from, to] : bands_[lane]) band(from, to);
        if (heldSince_[lane]) band(*heldSince_[lane], end_);
    }
    for (const Discard& d : discards_) {
        svg += "<circle cx=\"" + number(x(static_cast<double>(d.time))) + "\" cy=\"" +
               number(laneTop + d.lane * laneHeight + (laneHeight - 4) / 2) + "\" r=\"4\" fill=\"" + ruleColour(d.rule) +
               "\"><title>" + seconds(d.time) + ": " + laneNames[d.lane] + " discard: " + escapeHtml(d.rule) +
               "</title></circle>\n";
    }

    // Renewals, pauses, connections and ends across every panel.
    for (const Marker& m : markers_) {
        const char* colour = m.kind == "pause" ? "#d62728" : m.kind == "renewal" ? "#9467bd" : "#2ca02c";
        svg += "<line x1=\"" + number(x(static_cast<double>(m.time))) + "\" y1=\"" + number(rateTop) + "\" x2=\"" +
               number(x(static_cast<double>(m.time))) + "\" y2=\"" + number(bottom) + "\" stroke=\"" + colour +
               "\" stroke-width=\"2\" opacity=\"0.7\"><title>" + seconds(m.time) + ": " + escapeHtml(m.text) +
               "</title></line>\n";
    }
    svg += "<text x=\"" + number(left) + "\" y=\"" + number(bottom + 32) +
           "\">Vertical lines: green connection or end, purple stream renewal, red input paused (hover for "
           "reasons). Blue trackpad, orange mouse.</text>\n</svg>\n";

    // The summary table.
    std::string table = "<table>\n<tr><th colspan=\"2\">Lines</th></tr>\n";
    for (const auto& [name, count] : outcomes_)
        table += "<tr><td>" + escapeHtml(name) + "</td><td>" + std::to_string(count) + "</td></tr>\n";
    table += "<tr><th colspan=\"2\">Discards by rule</th></tr>\n";
    if (rules_.empty()) table += "<tr><td>none</td><td>0</td></tr>\n";
    for (const auto& [name, count] : rules_)
        table += "<tr><td><span style=\"color:" + std::string(ruleColour(name)) + "\">&#9679;</span> " +
                 escapeHtml(name) + "</td><td>" + std::to_string(count) + "</td></tr>\n";
    std::uint64_t renewals = 0, pauses = 0;
    for (const Marker& m : markers_) {
        renewals += m.kind == "renewal";
        pauses += m.kind == "pause";
    }
    table += "<tr><th colspan=\"2\">Stream</th></tr>\n<tr><td>renewals after a discard</td><td>" +
             std::to_string(renewals) + "</td></tr>\n<tr><td>pauses (heartbeat expired)</td><td>" +
             std::to_string(pauses) + "</td></tr>\n";
    for (int d = 0; d < 2; ++d) {
        table += "<tr><td>" + std::string(names[d]) + ": longest gap between reports</td><td>" +
                 (lastReport_[d] ? number(static_cast<double>(longestGap_[d]) / 1000.0) + " ms" : "no reports") +
                 "</td></tr>\n<tr><td>" + names[d] + ": worst lateness</td><td>" +
                 (worstLate_[d] ? number(static_cast<double>(*worstLate_[d]) / 1000.0) + " ms" : "none") + "</td></tr>\n";
    }
    table += "<tr><td>recording length</td><td>" + seconds(end_) + "</td></tr>\n";
    if (dropped_ > 0)
        table += "<tr><td>marks not drawn (beyond " + std::to_string(markLimit) + ")</td><td>" + std::to_string(dropped_) +
                 "</td></tr>\n";
    bool titleCut = false;
    const std::string title = escapeHtml(within(source, titleCut));
    if (textsCut_ || titleCut)
        table += "<tr><td>texts cut to their first " + std::to_string(textLimit) + " bytes</td><td>yes</td></tr>\n";
    table += "</table>\n";

    const std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Corvane session: " + title +
        "</title>\n<style>body{font-family:sans-serif;margin:16px}table{border-collapse:collapse;margin-top:12px}"
        "td,th{border:1px solid #ccc;padding:2px 8px;text-align:left}</style></head><body>\n<h1>Corvane session: " +
        title + "</h1>\n" + svg + table + "</body></html>\n";
    writeWhole(file, path, page);
}

} // namespace corvane
