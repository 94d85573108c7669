// The analysed session drawn as one HTML page.
#include "CorvaneInputCLI/diagnosis/HtmlReport.h"

#include "CorvaneInput/stream/PointerFrame.h"
#include "CorvaneInputCLI/diagnosis/PagePalette.h"
#include "CorvaneInputCLI/diagnosis/VerdictForms.h"
#include "CorvaneInputCLI/process/RuntimeError.h"
#include "CorvaneInputCLI/process/StopSignal.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace corvane {

namespace {

// All of `page`, waiting for a reader that is slow; a stop leaves the rest.
void writeWhole(PrivateFile& file, const std::string& path, std::string_view page) {
    // A write may take only part of the page. What it took is dropped from the front, so the next
    // pass goes on where this one stopped.
    while (!page.empty()) {
        const ssize_t count = ::write(file.descriptor(), page.data(), page.size());
        if (count > 0) {
            page.remove_prefix(static_cast<std::size_t>(count));
        } else if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
            // Looked at before each wait, so a stop is noticed even while the reader takes
            // nothing. The page is then left cut short, without an error.
            if (stopSignal != 0) return;
            // The wait is bounded at 100 ms, so the stop signal is looked at again even if it
            // arrived just before the poll and did not interrupt it.
            pollfd entry{file.descriptor(), POLLOUT, 0};
            (void)::poll(&entry, 1, 100);
        } else {
            // A write that returns 0 sets no errno, so it is reported as a full disk instead of
            // with whatever error came before.
            throw RuntimeError("Cannot write the report " + path + ": " + std::strerror(count == 0 ? ENOSPC : errno));
        }
    }
}

using Outcome = LineVerdict::Outcome;
using Rule = InputStreamSession::Rule;
using pageTimeline::Span;

// Bins, marks and bands the picture keeps at most; beyond them it only counts.
constexpr std::size_t binLimit = 4096;
// Holds separately for the markers, the gaps, the discards and each device's held bands.
constexpr std::size_t markLimit = 5000;
// Entries the headline lists at most; the rest are on the drawing.
constexpr std::size_t headlineLimit = 200;
// Bytes of a text the page shows at most: a recording may carry paths of any length.
constexpr std::size_t textLimit = 200;

// `text` within textLimit, cut on a character's start; `cut` is set when it had to be.
std::string within(std::string_view text, bool& cut) {
    if (text.size() <= textLimit) return std::string(text);
    // UTF-8 continuation bytes have the form 10xxxxxx, so the cut moves back while it points at
    // one. If byte 200 is the second of a character, the cut lands on 199 and the whole character
    // is left out.
    std::size_t end = textLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // Only ever set, never cleared, so one flag can be shared by many texts and tells whether at
    // least one was cut.
    cut = true;
    return std::string(text.substr(0, end)) + "...";
}

// Makes text fit for an element's content or a double-quoted attribute. Control characters other
// than the tab are dropped, line ends included.
std::string escapeHtml(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            // The cast matters where char is signed: the bytes of a UTF-8 character would be
            // negative there, fall below 0x20 and be lost.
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

// Rounded to the millisecond: 1234567 gives "1.235 s".
std::string seconds(std::uint64_t micros) { return number(static_cast<double>(micros) / 1e6, 3) + " s"; }

// Rounded to a tenth: 12345 gives "12.3 ms".
std::string millis(std::uint64_t micros) { return number(static_cast<double>(micros) / 1000.0) + " ms"; }

// "1 pause", "2 pauses".
std::string counted(std::uint64_t count, const std::string& what) {
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// The decimals a tick of `step` needs.
int decimalsOf(double step) { return step >= 1 ? 0 : step >= 0.1 ? 1 : step >= 0.01 ? 2 : 3; }

// Index 0 is the trackpad and 1 the mouse, in the order line() numbers the lanes. The counts,
// bands and rates kept for each device use the same index.
const char* const deviceNames[2] = {"trackpad", "mouse"};
const char* const deviceColours[2] = {pagePalette::trackpad, pagePalette::mouse};

struct KindForm {
    const char* word;  // the label on the line and in the headline
    const char* colour;
};

} // namespace

// The lateness a bucket is drawn at: its middle, or 10 ms past coarseHigh for the last one, which
// has no upper end. It must mirror bucketOf(), or the curves shift against their axis.
double HtmlReport::bucketMs(int bucket) {
    if (bucket < fineBuckets) return fineLow + bucket + 0.5;
    if (bucket < buckets - 1) return fineHigh + 10.0 * (bucket - fineBuckets) + 5.0;
    return coarseHigh + 10.0;
}

// Buckets are 1 ms wide from fineLow to fineHigh and 10 ms wide from there to coarseHigh. The
// first also takes everything earlier and the last everything later, so any lateness has a bucket.
// The bounds and the bucket counts have to agree, or the ranges would overlap or leave holes.
int HtmlReport::bucketOf(std::int64_t micros) {
    const double ms = static_cast<double>(micros) / 1000.0;
    if (ms < fineLow) return 0;
    // A report 2.7 ms above fineLow falls in bucket 2, which bucketMs() draws at fineLow + 2.5.
    if (ms < fineHigh) return static_cast<int>(ms - fineLow);
    // A report 37 ms above fineHigh falls in bucket fineBuckets + 3, drawn at fineHigh + 35.
    if (ms < coarseHigh) return fineBuckets + static_cast<int>((ms - fineHigh) / 10);
    return buckets - 1;
}

namespace {

// `kind` is the number of a Kind, from 0 to 3, and is not checked. The rows must stand in the
// order of that enum, which the legend in drawing() relies on too.
KindForm formOf(int kind) {
    static constexpr KindForm forms[] = {{"connect", pagePalette::connection},
                                         {"end", pagePalette::end},
                                         {"reset", pagePalette::renewal},
                                         {"pause", pagePalette::pause}};
    return forms[kind];
}

} // namespace

// Gives the bin that holds `now`, adding or merging bins as needed. Either can move the bins in
// memory, so the reference holds only until the next call.
HtmlReport::Bin& HtmlReport::bin(std::uint64_t now) {
    // A loop, since one long jump in time may need several doublings. The first time that does not
    // fit is 4096 widths; after one doubling it lands in bin 2048.
    while (now / binWidth_ >= binLimit) {
        // Twice as wide: neighbours merge, so the page stays the same size for any length.
        std::vector<Bin> merged((bins_.size() + 1) / 2);
        // Bins 0 and 1 go to 0, 2 and 3 to 1, and so on; the size is rounded up so that an odd
        // last bin keeps its place. The lateness buckets are added one by one, so a percentile of
        // the merged bin is as good as if it had been this wide from the start.
        for (std::size_t i = 0; i < bins_.size(); ++i)
            for (int d = 0; d < 2; ++d) {
                merged[i / 2].devices[d].reports += bins_[i].devices[d].reports;
                for (int b = 0; b < buckets; ++b) merged[i / 2].devices[d].lateness[b] += bins_[i].devices[d].lateness[b];
            }
        bins_ = std::move(merged);
        binWidth_ *= 2;
    }
    const std::size_t index = now / binWidth_;
    // Bins skipped over are added empty, so a bin's index times the width is its start in time.
    if (bins_.size() <= index) bins_.resize(index + 1);
    return bins_[index];
}

// Adds an event to the drawing and the headline. The end of the time line and the counts are
// brought up to date before the limit is looked at, so they hold for events that are no longer
// kept.
void HtmlReport::mark(Kind kind, std::string text, std::uint64_t now) {
    end_ = std::max(end_, now);
    renewals_ += kind == Kind::renewal;
    pauses_ += kind == Kind::pause;
    if (markers_.size() >= markLimit) {
        ++dropped_;
        return;
    }
    markers_.push_back({now, kind, within(text, textsCut_)});
}

// Keeps a span without the bridge: `silent` while connected, otherwise between two connections. An
// empty span is ignored, and one that runs backwards too, whose unsigned length would be enormous.
void HtmlReport::gap(Span span, bool silent) {
    if (span.to <= span.from) return;
    if (silent) longestSilence_ = std::max(longestSilence_, span.to - span.from);
    if (gaps_.size() >= markLimit) {
        ++dropped_;
        return;
    }
    gaps_.push_back({span, silent});
}

// Notes that something came from the bridge and, when the wait since the last time was over
// silenceLimit, keeps it as a silence.
void HtmlReport::heard(std::uint64_t now) {
    if (heard_ && now - *heard_ > silenceLimit) gap({*heard_, now}, true);
    // Only started() gives heard_ its first value and ended() takes it away. Between connections
    // it stays empty, so that time counts as disconnected and not as silence too.
    if (heard_) heard_ = now;
}

// Counts a discard under its rule and keeps a mark for the drawing. `lane` is 0 or 1 for a device
// and 2 for the stream; the count goes on after the marks have reached their limit.
void HtmlReport::discard(int lane, const std::string& rule, const char* meaning, std::uint64_t now) {
    Count& count = rules_[rule];
    ++count.times;
    count.meaning = meaning;
    if (discards_.size() >= markLimit) {
        ++dropped_;
        return;
    }
    discards_.push_back({now, lane, rule});
}

// Follows whether a device holds something. Repeating the same state changes nothing: a band keeps
// the time of its first held report and is stored only at the release.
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

// Every device lets go, and the stream that carried their reports is over: a gap is counted
// only between two reports of one stream.
void HtmlReport::letGoAll(std::uint64_t now) {
    for (int d = 0; d < 2; ++d) {
        hold(d, false, now);
        lastReport_[d].reset();
    }
}

// The page's time starts with the first connection, whatever clock the run keeps.
std::uint64_t HtmlReport::since(std::uint64_t now) const { return now - std::min(now, origin_.value_or(now)); }

void HtmlReport::startedAt(std::string_view when) {
    // The first time given stays. While there is none, the drawing counts its seconds from "the
    // first connection".
    if (startedAt_.empty()) startedAt_ = within(when, textsCut_);
}

// Kept for the next ended(), so it has to be called before the run is ended.
void HtmlReport::closing(std::string_view reason) { closing_ = reason; }

// Begins a connection. The first one sets the page's origin; a later one closes the disconnected
// span open since the last end.
void HtmlReport::started(std::string_view path, std::uint64_t live) {
    if (!origin_) origin_ = live;
    const std::uint64_t now = since(live);
    if (closedAt_) gap({*closedAt_, now}, false);
    closedAt_.reset();
    heard_ = now;
    // A path may be of any length, so only its first 400 bytes are copied. That is still more than
    // textLimit, so mark() cuts the text again and notes that it was cut.
    mark(Kind::connection, "connected to " + std::string(path.substr(0, 2 * textLimit)), now);
}

// Ends a connection. The run's own error comes first, then the reason given to closing(), and with
// neither the helper is taken to have closed the console itself.
void HtmlReport::ended(std::string_view error, std::uint64_t live) {
    const std::uint64_t now = since(live);
    // Before heard_ is cleared below, so that a silence lasting up to the end is still kept.
    heard(now);
    letGoAll(now);
    const std::string_view reason = error.empty() ? std::string_view(closing_) : error;
    mark(Kind::end,
         reason.empty() ? "connection ended: the helper closed the console (quit or a stop signal)"
                        : "connection ended: " + std::string(reason),
         now);
    // Cleared so that this reason cannot be told again for the end of a later connection.
    closing_.clear();
    heard_.reset();
    closedAt_ = now;
}

// The heartbeat ran out. This comes from a timer and not from the bridge, so heard() is not called
// and a silence under way goes on. The wait is taken from two times of the run's own clock, so the
// page's origin plays no part in it.
void HtmlReport::expired(std::uint64_t lastReady, std::uint64_t live) {
    const std::uint64_t now = since(live);
    letGoAll(now);
    mark(Kind::pause, "input paused: no ready record for " + number(static_cast<double>(live - lastReady) / 1000.0) +
                          " ms (limit " + verdictForms::limit(InputStreamSession::readyTimeout) + "); stream renewed",
         now);
}

// A line that could not be read still shows that the bridge is talking, so it ends a silence. It
// counts as a discard in the stream's lane and as a renewal.
void HtmlReport::lostLine(bool overlong, std::uint64_t live) {
    const std::uint64_t now = since(live);
    heard(now);
    letGoAll(now);
    const verdictForms::DiscardForm& form = overlong ? verdictForms::discard::overlong : verdictForms::discard::notUtf8;
    discard(2, form.name, form.meaning, now);
    mark(Kind::renewal, std::string("stream renewed: ") + (overlong ? "a line too long" : "a line not UTF-8"), now);
}

// Takes one judged line into the counts and the picture. A reset is handled before the outcome, so
// that a report on the same line starts afresh, and a renewal after it, once the outcome has given
// its reason.
void HtmlReport::line(std::string_view, const LineVerdict& verdict, std::uint64_t live) {
    const std::uint64_t now = since(live);
    end_ = std::max(end_, now);
    heard(now);
    const auto& form = verdictForms::of(verdict.outcome);
    Count& count = outcomes_[form.name];
    ++count.times;
    count.meaning = form.meaning;
    const auto& record = verdict.record;
    const auto device = record ? pointerDeviceFromRaw(record->kind) : std::nullopt;
    // Lines without a record, and records that name neither device, belong to the stream's lane. A
    // lane below 2 therefore means that both `record` and `device` are set, which the cases below
    // rely on.
    const int lane = device ? (*device == PointerDevice::trackpad ? 0 : 1) : 2;

    if (verdict.reset) letGoAll(now);
    std::string reason;
    switch (verdict.outcome) {
    case Outcome::malformed:
        reason = std::string("malformed record") +
                 (verdict.malformed ? std::string(": ") + InputProtocolError::ruleText(*verdict.malformed) : "");
        discard(2, verdictForms::discard::malformed.name, verdictForms::discard::malformed.meaning, now);
        break;
    case Outcome::invalidReport:
        reason = "invalid report";
        discard(lane, verdictForms::discard::invalidReport.name, verdictForms::discard::invalidReport.meaning, now);
        break;
    case Outcome::refused:
        // Refusals for another token or a stream not yet ready are no discards here: they show
        // only in the count of their outcome and give a renewal no reason.
        if (verdict.stream && verdict.stream->judgement.rule != Rule::otherToken &&
            verdict.stream->judgement.rule != Rule::notReady) {
            const auto& rule = verdictForms::of(verdict.stream->judgement.rule);
            reason = rule.name;
            discard(lane, reason, rule.meaning, now);
        }
        break;
    case Outcome::released:
        if (lane < 2) {
            // A release ends the band and forgets the last report, so the time until the next one
            // is not taken for a gap in the reports.
            hold(lane, false, now);
            lastReport_[lane].reset();
        }
        break;
    case Outcome::checked:
    case Outcome::forwarded:
    case Outcome::waiting:
    case Outcome::noFrame:
        if (lane < 2) {
            // When the bridge's time went back, what was held before ends here. If this report
            // holds something, it begins a new band at the same moment.
            if (verdict.timeWentBack) hold(lane, false, now);
            auto frame = PointerFrame::check(*device, record->id, record->bytes.view());
            // A waiting report leaves the held state as it was. A report that gives no frame
            // counts as holding nothing.
            if (verdict.outcome != Outcome::waiting) hold(lane, frame && frame->held(), now);
            DeviceBin& counts = bin(now).devices[lane];
            ++counts.reports;
            // A report for which no lateness can be told still counts towards the rate, but not in
            // the percentiles.
            if (const auto late = verdictForms::lateness(verdict, live)) {
                ++counts.lateness[bucketOf(*late)];
                // The first value is taken as it is, since a lateness may be below zero and a
                // start from 0 would hide that.
                if (!worstLate_[lane] || *late > *worstLate_[lane]) worstLate_[lane] = *late;
            }
            // The first report after a reset, a release or a new connection has none before it and
            // gives no gap.
            if (lastReport_[lane]) longestGap_[lane] = std::max(longestGap_[lane], now - *lastReport_[lane]);
            lastReport_[lane] = now;
            reported_[lane] = true;
        }
        break;
    default: break;
    }
    // The next report belongs to a new stream, so the gaps of both devices start again. Held bands
    // are ended only by a reset, handled above.
    if (verdict.renew) {
        lastReport_[0].reset();
        lastReport_[1].reset();
        mark(Kind::renewal, "stream renewed" + (reason.empty() ? "" : ": " + reason), now);
    }
}

// Every reset, pause, silence and connection in the order of time, each with its reason.
std::string HtmlReport::headline() const {
    struct Entry {
        std::uint64_t time;
        const char* word;
        const char* colour;
        std::string text;
    };
    // Markers and gaps are kept in separate lists and joined here; a gap is listed at the time it
    // began.
    std::vector<Entry> entries;
    for (const Marker& m : markers_) {
        const KindForm form = formOf(static_cast<int>(m.kind));
        entries.push_back({m.time, form.word, form.colour, m.text});
    }
    for (const Gap& g : gaps_)
        entries.push_back({g.span.from, g.silent ? "silent" : "disconnected", "#8a6d00",
                           (g.silent ? "the bridge said nothing for " : "no connection for ") +
                               millis(g.span.to - g.span.from) + ", to " + seconds(g.span.to)});
    // Stable, so that entries of the same time keep their order with markers first. An end at 5 s
    // is listed before the "disconnected" that starts at 5 s.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });

    std::uint64_t silences = 0;
    for (const Gap& g : gaps_) silences += g.silent;
    const auto connections =
        std::count_if(markers_.begin(), markers_.end(), [](const Marker& m) { return m.kind == Kind::connection; });
    std::string html = "<section id=\"what-happened\"><h2>What happened</h2>\n<p><b>" +
                       counted(renewals_ + pauses_, "stream reset") + "</b>: " + counted(renewals_, "renewal") +
                       " after a discard, " + counted(pauses_, "pause") + " (heartbeat expired); " +
                       counted(silences, "silence") + " over " + millis(silenceLimit) + "; " +
                       counted(static_cast<std::uint64_t>(connections), "connection") +
                       ".</p>\n<ol id=\"headline\">\n";
    // The entries are sorted by now, so the limit keeps the earliest ones and the line below the
    // list counts the rest.
    for (std::size_t i = 0; i < entries.size() && i < headlineLimit; ++i) {
        const Entry& e = entries[i];
        html += "<li><span class=\"when\">" + seconds(e.time) + "</span> <b style=\"color:" + e.colour + "\">" +
                e.word + "</b> " + escapeHtml(e.text) + "</li>\n";
    }
    html += "</ol>\n";
    if (entries.size() > headlineLimit)
        html += "<p>and " + std::to_string(entries.size() - headlineLimit) + " more, drawn below.</p>\n";
    return html + "</section>\n";
}

// Builds the picture from top to bottom: the rate panel, two lateness panels, the lanes, the event
// lines across them all, then the axis and the legend. SVG paints in the order written, so the
// ground and the gaps come first and the events last. The helpers below either return a piece of
// SVG or add to `svg` themselves.
std::string HtmlReport::drawing() const {
    constexpr double left = 80, width = 1000;
    constexpr double labelTop = 14, labelRow = 12;
    constexpr double rateTop = 62, rateHeight = 150;
    // Each panel starts 44 below the end of the one above, which leaves room for its tick values
    // and the next title. The rate panel runs from 62 to 212, the lateness panels from 256 to 416
    // and from 460 to 610, and the lanes start at 654, which puts `bottom` at 728.
    constexpr double lateTop = rateTop + rateHeight + 44, lateHeight = 160;
    constexpr double zoomTop = lateTop + lateHeight + 44, zoomHeight = 150;
    constexpr double laneTop = zoomTop + zoomHeight + 44, laneHeight = 24;
    constexpr double bottom = laneTop + 3 * laneHeight + 2;
    // At least 1, since px() divides by it and a session may have ended at time 0.
    const double duration = static_cast<double>(std::max<std::uint64_t>(end_, 1));
    // In a session of 10 s, the time 2.5 s is 250 within a panel and 330 on the page, past the
    // left margin of 80.
    auto px = [&](double micros) { return width * micros / duration; };  // within a panel
    auto x = [&](double micros) { return left + px(micros); };
    const double binSeconds = static_cast<double>(binWidth_) / 1e6;
    const std::string origin = startedAt_.empty() ? "the first connection" : escapeHtml(startedAt_);

    std::vector<Span> gapSpans;
    for (const Gap& g : gaps_) gapSpans.push_back(g.span);
    // Each bin's parts with the bridge talking, clipped to the recording's end.
    std::vector<std::vector<Span>> live(bins_.size());
    for (std::size_t i = 0; i < bins_.size(); ++i) {
        // The last bin usually reaches past the end. Clipping it keeps its rate from being spread
        // over time that was not recorded.
        const std::uint64_t from = i * binWidth_, to = std::min<std::uint64_t>((i + 1) * binWidth_, end_);
        if (from < to) live[i] = pageTimeline::outside({from, to}, gapSpans);
    }
    // A step path over each bin's live parts at the height `y` gives it; breaks where none.
    auto steps = [&](auto y) {
        std::string path;
        // No part starts at -1, so the path always opens with a move.
        double at = -1;
        for (std::size_t i = 0; i < bins_.size(); ++i) {
            const auto height = y(i);
            if (!height) continue;
            for (const Span& part : live[i]) {
                const double from = px(static_cast<double>(part.from)), to = px(static_cast<double>(part.to));
                // A part that starts where the last one ended is joined by a line, which draws the
                // step; any other starts a new stroke. Parts 0 to 50 at height 20 and 50 to 100 at
                // height 30 give "M0.0 20.0H50.0L50.0 30.0H100.0". The exact comparison works
                // because both sides come from the same whole number of microseconds.
                path += (from == at ? "L" : "M") + number(from) + " " + number(*height) + "H" + number(to);
                at = to;
            }
        }
        return path;
    };

    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1120\" height=\"" + number(bottom + 86, 0) +
                      "\" font-family=\"sans-serif\" font-size=\"11\">\n";

    // Time ticks at a round number of seconds, their values under each chart.
    const double timeStep = pageTimeline::step(duration / 1e6, 10);
    std::vector<double> times;
    // The small allowance keeps a tick that falls on the very end, which the rounding of the
    // repeated sum could push just past it.
    for (double t = 0; t * 1e6 <= duration * (1 + 1e-9); t += timeStep) times.push_back(t);
    auto timeTicks = [&](double top, double height, bool values) {
        std::string g;
        for (double t : times) {
            const std::string at = number(x(t * 1e6));
            g += "<line x1=\"" + at + "\" y1=\"" + number(top) + "\" x2=\"" + at + "\" y2=\"" + number(top + height) +
                 "\" stroke=\"#eee\"/><line x1=\"" + at + "\" y1=\"" + number(top + height) + "\" x2=\"" + at +
                 "\" y2=\"" + number(top + height + 4) + "\" stroke=\"#666\"/>";
            // The lanes go without values here; theirs are written further down, under the whole
            // drawing.
            if (values)
                g += "<text class=\"tick-x\" x=\"" + at + "\" y=\"" + number(top + height + 14) +
                     "\" text-anchor=\"middle\">" + number(t, decimalsOf(timeStep)) + " s</text>";
            g += "\n";
        }
        return g;
    };
    // `y` is a position on the page, not within a panel. `value` goes in as markup, which the bold
    // zero of the lateness panels uses, so plain text has to be escaped by the caller.
    auto valueTick = [&](double y, const std::string& value, const char* colour = "#666") {
        return "<line x1=\"" + number(left - 4) + "\" y1=\"" + number(y) + "\" x2=\"" + number(left) + "\" y2=\"" +
               number(y) + "\" stroke=\"" + colour + "\"/><text class=\"tick-y\" x=\"" + number(left - 6) +
               "\" y=\"" + number(y + 4) + "\" text-anchor=\"end\">" + value + "</text>\n";
    };
    auto frame = [&](double top, double height) {
        return "<rect x=\"" + number(left) + "\" y=\"" + number(top) + "\" width=\"" + number(width) + "\" height=\"" +
               number(height) + "\" fill=\"none\" stroke=\"#999\"/>\n";
    };
    // A panel's own drawing area: what passes its frame is cut off there.
    auto inside = [&](double top, double height) {
        // Coordinates inside start at 0, so what is drawn there uses px() and not x(). The caller
        // has to close it with its own "</svg>".
        return "<svg x=\"" + number(left) + "\" y=\"" + number(top) + "\" width=\"" + number(width) + "\" height=\"" +
               number(height) + "\" overflow=\"hidden\">\n";
    };

    // The lanes' ground and the spans without the bridge, under everything drawn.
    const char* laneNames[3] = {"trackpad", "mouse", "stream"};
    for (int lane = 0; lane < 3; ++lane)
        svg += "<rect x=\"" + number(left) + "\" y=\"" + number(laneTop + lane * laneHeight) + "\" width=\"" +
               number(width) + "\" height=\"" + number(laneHeight - 4) + "\" fill=\"#f7f7f7\"/>\n";
    svg += "<g id=\"gaps\">\n";
    for (const Gap& g : gaps_) {
        const double from = x(static_cast<double>(g.span.from)), to = x(static_cast<double>(g.span.to));
        const char* word = g.silent ? "silent" : "disconnected";
        // At least 1 wide, so that a short gap in a long session can still be seen: 1 s in an hour
        // would be 0.3 wide.
        svg += "<rect x=\"" + number(from) + "\" y=\"" + number(rateTop) + "\" width=\"" +
               number(std::max(1.0, to - from)) + "\" height=\"" + number(bottom - rateTop) + "\" fill=\"" +
               (g.silent ? "#f6e7a8" : "#d9d9d9") + "\" opacity=\"0.6\"><title>" + word + " " + seconds(g.span.from) +
               " to " + seconds(g.span.to) + "</title></rect>";
        // The word is written only where it fits, at about 8 a letter: "silent" needs a width of
        // 48 and "disconnected" 96.
        if (to - from >= 8.0 * static_cast<double>(std::strlen(word)))
            svg += "<text x=\"" + number((from + to) / 2) + "\" y=\"" + number(rateTop + 14) +
                   "\" text-anchor=\"middle\" fill=\"#8a6d00\">" + word + "</text>";
        svg += "\n";
    }
    svg += "</g>\n";

    // Reports per second over the time the bridge talked in each bin.
    std::vector<std::optional<double>> rates[2];
    double peak = 0;
    bool anyFull = false;
    // Whether at least one bin had the bridge talking for a quarter of its width. If none had, as
    // in a very short session, the peak below takes every bin, or it would stay 0.
    for (std::size_t i = 0; i < bins_.size(); ++i)
        anyFull = anyFull || pageTimeline::length(live[i]) * 4 >= binWidth_;
    for (int d = 0; d < 2; ++d)
        for (std::size_t i = 0; i < bins_.size(); ++i) {
            // Dividing by the time the bridge talked, not by the bin's width, keeps a silence or a
            // disconnection from looking like a slower device.
            const std::uint64_t heardFor = pageTimeline::length(live[i]);
            rates[d].push_back(pageTimeline::perSecond(bins_[i].devices[d].reports, heardFor));
            // A sliver of a bin makes a rate of a few reports; it is drawn, and cut off if need be.
            if (rates[d].back() && (!anyFull || heardFor * 4 >= binWidth_)) peak = std::max(peak, *rates[d].back());
        }
    // The top of the scale has to be above 0 even when the peak is 0, as yRate() divides by it.
    const double rateMax = pageTimeline::top(peak, 5), rateStep = pageTimeline::step(rateMax, 5);
    // SVG's y grows downwards, so a higher rate gives a smaller value: with a top of 200, a rate
    // of 50 lies at 112.5 of 150.
    auto yRate = [&](double rate) { return rateHeight - rateHeight * rate / rateMax; };
    svg += "<g id=\"rate-chart\">\n<text x=\"" + number(left) + "\" y=\"" + number(rateTop - 8) +
           "\" font-weight=\"bold\">Reports per second (per " + number(binSeconds, 0) + " s over the time recorded; peak " +
           number(peak, 0) + ")</text>\n";
    svg += timeTicks(rateTop, rateHeight, true);
    // The half step allowed keeps the topmost tick when the repeated sum ends slightly above
    // rateMax.
    for (double v = 0; v <= rateMax + rateStep / 2; v += rateStep)
        svg += valueTick(rateTop + yRate(v), number(v, decimalsOf(rateStep)));
    svg += inside(rateTop, rateHeight);
    for (int d = 0; d < 2; ++d)
        svg += "<path fill=\"none\" stroke=\"" + std::string(deviceColours[d]) + "\" stroke-width=\"1.5\" d=\"" +
               steps([&](std::size_t i) {
                   return rates[d][i] ? std::optional<double>(yRate(*rates[d][i])) : std::nullopt;
               }) +
               "\"><title>" + deviceNames[d] + " reports per second</title></path>\n";
    svg += "</svg>\n" + frame(rateTop, rateHeight) + "</g>\n";

    // Lateness p50 and p99 against the limits: the whole range, then its first 50 ms.
    const double lateLimit = static_cast<double>(InputStreamSession::lateTolerance) / 1000.0;
    const double earlyLimit = static_cast<double>(InputStreamSession::earlyTolerance) / 1000.0;
    // Draws one lateness panel for the values from `low` to `high` ms with a tick every `tick` ms.
    // Both panels use the same counts; only the range and the height differ.
    auto latenessPanel = [&](const char* id, double top, double height, double low, double high, double tick,
                             const std::string& title) {
        // In the panel from -20 to 320 ms, 0 ms lies at 150.6 of 160 and 50 ms at 127.1.
        auto y = [&](double ms) { return height - height * (ms - low) / (high - low); };
        std::string g = "<g id=\"" + std::string(id) + "\">\n<text x=\"" + number(left) + "\" y=\"" +
                        number(top - 8) + "\" font-weight=\"bold\">" + title + "</text>\n";
        g += timeTicks(top, height, true);
        // Starts at the first multiple of `tick` within the range: from -15 with a tick of 10,
        // that is -10. Zero is left out here because it gets its own bold label at the end.
        for (double ms = std::ceil(low / tick) * tick; ms <= high; ms += tick)
            if (ms != 0) g += valueTick(top + y(ms), number(ms, 0));
        // The limits have their values too, where the round ticks miss them.
        for (double ms : {lateLimit, -earlyLimit})
            if (ms >= low && ms <= high && std::fmod(ms, tick) != 0 && std::abs(y(ms) - y(0)) >= 12)
                g += valueTick(top + y(ms), number(ms, 0), pagePalette::pause);
        g += inside(top, height);
        for (double ms : {lateLimit, -earlyLimit})
            if (ms >= low && ms <= high)
                g += "<line x1=\"0\" y1=\"" + number(y(ms)) + "\" x2=\"" + number(width) + "\" y2=\"" +
                     number(y(ms)) + "\" stroke=\"" + pagePalette::pause + "\" stroke-dasharray=\"4 3\"><title>limit: " +
                     number(ms, 0) + " ms</title></line>\n";
        g += "<line class=\"zero\" x1=\"0\" y1=\"" + number(y(0)) + "\" x2=\"" + number(width) + "\" y2=\"" +
             number(y(0)) + "\" stroke=\"#555\"/>\n";
        for (int d = 0; d < 2; ++d)
            for (double quantile : {0.5, 0.99}) {
                const std::string path = steps([&](std::size_t i) -> std::optional<double> {
                    const DeviceBin& counts = bins_[i].devices[d];
                    std::uint64_t total = 0;
                    for (auto c : counts.lateness) total += c;
                    // A bin without any lateness has no percentile, and the curve breaks there.
                    if (total == 0) return std::nullopt;
                    std::uint64_t seen = 0;
                    int b = 0;
                    // Adds up the buckets until the share asked for is reached. With 3, 4 and 3
                    // reports in three buckets, p50 needs 5 of the 10: after the first there are
                    // 3, after the second 7, so the second is taken.
                    for (; b < buckets; ++b) {
                        seen += counts.lateness[b];
                        if (static_cast<double>(seen) >= quantile * static_cast<double>(total)) break;
                    }
                    // The bound covers a loop that ran to its end without a break. The value is
                    // the middle of a bucket, so it is only as fine as the bucket is wide.
                    return y(bucketMs(std::min(b, buckets - 1)));
                });
                g += "<path fill=\"none\" stroke=\"" + std::string(deviceColours[d]) + "\"" +
                     (quantile > 0.5 ? " stroke-dasharray=\"2 2\"" : "") + " d=\"" + path + "\"><title>" +
                     deviceNames[d] + " lateness p" + (quantile > 0.5 ? "99" : "50") + "</title></path>\n";
            }
        // The zero label stands left of the panel, so it can only be added once the inner drawing
        // area, which would cut it off, has been closed.
        g += "</svg>\n" + frame(top, height) + valueTick(top + y(0), "<tspan font-weight=\"bold\">0</tspan>", "#555");
        return g + "</g>\n";
    };
    const std::string limits = "limits " + verdictForms::limit(InputStreamSession::lateTolerance) + " late, " +
                               verdictForms::limit(InputStreamSession::earlyTolerance) + " early (red dashes)";
    svg += latenessPanel("lateness-chart", lateTop, lateHeight, -20, 320, 50,
                         "Lateness, ms: p50 (solid) and p99 (dotted) per " + number(binSeconds, 0) + " s; " + limits);
    svg += latenessPanel("lateness-zoom", zoomTop, zoomHeight, -15, 55, 10,
                         "Lateness from -10 to 50 ms in detail (1 ms steps; later ones pass the top, see above)");

    // Held bands and discards, one lane per device and one for the stream.
    svg += "<g id=\"lanes\">\n<text x=\"" + number(left) + "\" y=\"" + number(laneTop - 8) +
           "\" font-weight=\"bold\">Held (bands) and discards (marks, coloured by rule)</text>\n";
    svg += timeTicks(laneTop, 3 * laneHeight - 4, false);
    for (int lane = 0; lane < 3; ++lane) {
        const double top = laneTop + lane * laneHeight;
        svg += "<text x=\"" + number(left - 6) + "\" y=\"" + number(top + 15) + "\" text-anchor=\"end\">" +
               laneNames[lane] + "</text>\n";
        // The stream's lane belongs to no device and has no bands; bands_ and heldSince_ are kept
        // for the two devices only.
        if (lane == 2) continue;
        auto band = [&](std::uint64_t from, std::uint64_t to) {
            svg += "<rect x=\"" + number(x(static_cast<double>(from))) + "\" y=\"" + number(top + 2) + "\" width=\"" +
                   number(std::max(1.0, x(static_cast<double>(to)) - x(static_cast<double>(from)))) + "\" height=\"" +
                   number(laneHeight - 8) + "\" fill=\"" + deviceColours[lane] + "\" opacity=\"0.6\"><title>" +
                   laneNames[lane] + " held " + seconds(from) + " to " + seconds(to) + "</title></rect>\n";
        };
        for (const auto& [from, to] : bands_[lane]) band(from, to);
        // What is still held has no stored band yet, as hold() stores one only at the release, so
        // it is drawn up to the end of the time line.
        if (heldSince_[lane]) band(*heldSince_[lane], end_);
    }
    // Drawn after the bands, so that a discard during a hold stays visible on top of it.
    for (const Discard& d : discards_) {
        svg += "<circle cx=\"" + number(x(static_cast<double>(d.time))) + "\" cy=\"" +
               number(laneTop + d.lane * laneHeight + (laneHeight - 4) / 2) + "\" r=\"4.5\" fill=\"" +
               pagePalette::rule(d.rule) + "\" stroke=\"#000\" stroke-width=\"0.5\"><title>" + seconds(d.time) + ": " +
               laneNames[d.lane] + " discard: " + escapeHtml(d.rule) + "</title></circle>\n";
    }
    svg += "</g>\n";

    // Renewals, pauses, connections and ends across every panel, each with its word on top;
    // words that would overlap go a row lower.
    svg += "<g id=\"events\">\n";
    // Where the last word of each row ends; far to the left at first, so that the first word fits
    // in the top row.
    double rowEnd[3] = {-1e9, -1e9, -1e9};
    for (const Marker& m : markers_) {
        const KindForm form = formOf(static_cast<int>(m.kind));
        const double at = x(static_cast<double>(m.time));
        // Half the width a word is assumed to take, as nothing here can measure text: "connect"
        // gets 24.4 and "pause" 18.
        const double half = 3.2 * static_cast<double>(std::strlen(form.word)) + 2;
        int row = 0;
        // Takes the topmost row with room, or else the one that ends furthest to the left, where
        // the words may then overlap. After a "connect" at 80, which ends at 104.4, a "pause" at
        // 110 would start at 92 and so goes to the second row. This counts on the markers being in
        // the order of time, as they were added.
        for (int r = 0; r < 3; ++r)
            if (rowEnd[r] < at - half) {
                row = r;
                break;
            } else if (rowEnd[r] < rowEnd[row]) {
                row = r;
            }
        rowEnd[row] = at + half;
        const double labelY = labelTop + row * labelRow;
        svg += "<g class=\"event\"><line x1=\"" + number(at) + "\" y1=\"" + number(labelY + 3) + "\" x2=\"" +
               number(at) + "\" y2=\"" + number(bottom) + "\" stroke=\"" + form.colour +
               "\" stroke-width=\"2\" opacity=\"0.7\"><title>" + seconds(m.time) + ": " + escapeHtml(m.text) +
               "</title></line><text class=\"event-label\" x=\"" + number(at) + "\" y=\"" + number(labelY) +
               "\" text-anchor=\"middle\" font-size=\"10\" font-weight=\"bold\" fill=\"" + form.colour + "\">" +
               form.word + "</text></g>\n";
    }
    svg += "</g>\n";

    // The time axis, then the legend.
    for (double t : times)
        svg += "<text class=\"tick-x\" x=\"" + number(x(t * 1e6)) + "\" y=\"" + number(bottom + 14) +
               "\" text-anchor=\"middle\">" + number(t, decimalsOf(timeStep)) + " s</text>\n";
    svg += "<text id=\"time-axis\" x=\"" + number(left + width / 2) + "\" y=\"" + number(bottom + 30) +
           "\" text-anchor=\"middle\">seconds since " + origin + "</text>\n";
    std::string legend = "<g id=\"legend\">";
    double at = left;
    auto entry = [&](const char* colour, const std::string& text, bool swatch) {
        legend += swatch ? "<rect x=\"" + number(at) + "\" y=\"" + number(bottom + 42) +
                               "\" width=\"14\" height=\"10\" fill=\"" + colour + "\" opacity=\"0.7\"/>"
                         : "<line x1=\"" + number(at) + "\" y1=\"" + number(bottom + 47) + "\" x2=\"" +
                               number(at + 14) + "\" y2=\"" + number(bottom + 47) + "\" stroke=\"" + colour +
                               "\" stroke-width=\"2\"/>";
        legend += "<text x=\"" + number(at + 18) + "\" y=\"" + number(bottom + 51) + "\">" + text + "</text>";
        // The width of the text is an estimate from its length: "trackpad" moves the next entry on
        // by 75.6.
        at += 26 + 6.2 * static_cast<double>(text.size());
    };
    entry(pagePalette::trackpad, "trackpad", false);
    entry(pagePalette::mouse, "mouse", false);
    for (int kind = 0; kind < 4; ++kind) {
        const KindForm form = formOf(kind);
        // In the same order as the rows of formOf(), since both are picked by the same number.
        static const char* const meanings[] = {"connect: connection", "end: its end", "reset: stream renewed",
                                               "pause: heartbeat expired"};
        entry(form.colour, meanings[kind], false);
    }
    entry("#f6e7a8", "silent: nothing from the bridge", true);
    entry("#d9d9d9", "disconnected", true);
    svg += legend + "</g>\n<text x=\"" + number(left) + "\" y=\"" + number(bottom + 72) +
           "\">Hover over a line, band or mark for its reason; the list above names them all.</text>\n</svg>\n";
    return svg;
}

// The summary table, every row with what it means.
std::string HtmlReport::table(bool titleCut) const {
    // Only `meaning` is escaped here. The first two cells go in as markup, so that a rule can have
    // its coloured dot, and a caller with a name in them has to escape it first.
    auto row = [](const std::string& what, const std::string& value, const std::string& meaning) {
        return "<tr><td>" + what + "</td><td>" + value + "</td><td>" + escapeHtml(meaning) + "</td></tr>\n";
    };
    auto heading = [](const char* what) { return std::string("<tr><th colspan=\"3\">") + what + "</th></tr>\n"; };
    std::string table = "<table id=\"summary\">\n<tr><th>What</th><th>Count</th><th>What it means</th></tr>\n" +
                        heading("Lines from the bridge");
    for (const auto& [name, count] : outcomes_) table += row(escapeHtml(name), std::to_string(count.times), count.meaning);
    table += heading("Discards by rule");
    if (rules_.empty()) table += row("none", "0", "no record or line was discarded");
    for (const auto& [name, count] : rules_)
        table += row("<span style=\"color:" + std::string(pagePalette::rule(name)) + "\">&#9679;</span> " +
                         escapeHtml(name),
                     std::to_string(count.times), count.meaning);
    table += heading("Stream");
    table += row("renewals after a discard", std::to_string(renewals_),
                 "a discard, or a line the helper could not read, ended the stream and the helper asked for a new one");
    table += row("pauses (heartbeat expired)", std::to_string(pauses_),
                 "no ready record came for " + verdictForms::limit(InputStreamSession::readyTimeout) +
                     ": both devices let go and the stream was renewed");
    table += row("longest silence of the bridge", longestSilence_ > 0 ? millis(longestSilence_) : "none",
                 "the longest time, while connected, with no line from the bridge at all (shaded when over " +
                     millis(silenceLimit) + ")");
    for (int d = 0; d < 2; ++d) {
        const std::string name = deviceNames[d];
        // A longest gap of 0 could also mean a single report, so reported_ is what tells that a
        // device sent none at all.
        table += row(name + ": longest gap between reports while streaming",
                     reported_[d] ? millis(longestGap_[d]) : "no reports",
                     "the longest time between two reports of the " + name +
                         " in one stream: not across a reset, a pause, a release or a disconnection");
        // Can be below zero, when every report of the device came earlier than expected.
        table += row(name + ": worst lateness",
                     worstLate_[d] ? number(static_cast<double>(*worstLate_[d]) / 1000.0) + " ms" : "none",
                     "how much later than its bridge time (under the stream's clock offset) a report came at worst; "
                     "the limit is " +
                         verdictForms::limit(InputStreamSession::lateTolerance));
    }
    table += row("recording length", seconds(end_), "from the first connection to the last thing recorded");
    // One sum for markers, gaps, discards and bands together; the row appears only when something
    // was left out.
    if (dropped_ > 0)
        table += row("marks not drawn (beyond " + std::to_string(markLimit) + ")", std::to_string(dropped_),
                     "the drawing keeps this many of each kind; the counts above still hold every one");
    if (textsCut_ || titleCut)
        table += row("texts cut to their first " + std::to_string(textLimit) + " bytes", "yes",
                     "a longer text, such as a console's path, is shown up to its first bytes and \"...\"");
    return table + "</table>\n";
}

// Puts the whole page together as one string, with its style and drawing inside it, so it can be
// opened as a single file.
std::string HtmlReport::page(const std::string& source) const {
    bool titleCut = false;
    // Cut first and escaped afterwards: the other way round, the cut could fall inside an entity
    // such as "&amp;". This also sets `titleCut` before table() needs it below.
    const std::string title = escapeHtml(within(source, titleCut));
    const std::string started =
        startedAt_.empty() ? "" : " <span id=\"started\">started " + escapeHtml(startedAt_) + "</span>";
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Corvane session: " + title +
           (startedAt_.empty() ? "" : ", started " + escapeHtml(startedAt_)) +
           "</title>\n<style>body{font-family:sans-serif;margin:16px}h1{margin-bottom:4px}h1 span{font-size:60%;"
           "font-weight:normal;color:#555}h2{font-size:110%;margin:8px 0 4px}ol{margin:4px 0 12px;columns:2;"
           "column-gap:32px;font-size:90%}li .when{display:inline-block;min-width:5em;font-variant-numeric:"
           "tabular-nums}table{border-collapse:collapse;margin-top:12px}td,th{border:1px solid #ccc;padding:2px 8px;"
           "text-align:left}</style></head><body>\n<h1>Corvane session: " +
           title + started + "</h1>\n" + headline() + drawing() + table(titleCut) + "</body></html>\n";
}

void HtmlReport::write(PrivateFile& file, const std::string& path, const std::string& source) const {
    // The page is complete in memory before its first byte is written, and building it changes
    // nothing in the report.
    writeWhole(file, path, page(source));
}

} // namespace corvane
