// The analysis page drawn from a run's observations, told here as a run would tell them.
#include "CorvaneInputCLI/diagnosis/HtmlReport.h"

#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using corvane::HtmlReport;
using corvane::InputStreamRecord;
using corvane::LineVerdict;
using Outcome = LineVerdict::Outcome;

constexpr std::uint64_t origin = 3'600'000'000;  // the run's clock at its first connection
constexpr std::uint64_t ms = 1000;
constexpr std::uint8_t trackpad = 2, mouse = 3;

// One run told to a page, at times from its first connection.
class PageRun {
public:
    PageRun() { page.started("/dev/pts/0", origin); }

    // A report of `kind` without a frame (ID 0x90), which needs no payload.
    void report(std::uint8_t kind, std::uint64_t at) {
        LineVerdict verdict;
        verdict.outcome = Outcome::noFrame;
        verdict.record = InputStreamRecord::report(1, sequence_++, at, kind, 0x90, {});
        page.line("EVT input", verdict, origin + at);
    }
    // Reports every `step` from `from` up to before `to`.
    void reports(std::uint8_t kind, std::uint64_t from, std::uint64_t to, std::uint64_t step = 10 * ms) {
        for (std::uint64_t at = from; at < to; at += step) report(kind, at);
    }
    void renewal(std::uint64_t at) {
        LineVerdict verdict;
        verdict.outcome = Outcome::malformed;
        verdict.reset = verdict.renew = true;
        page.line("EVT input x", verdict, origin + at);
    }
    void release(std::uint8_t kind, std::uint64_t at) {
        LineVerdict verdict;
        verdict.outcome = Outcome::released;
        verdict.record = InputStreamRecord::release(1, sequence_++, at, kind);
        page.line("EVT input", verdict, origin + at);
    }
    void pause(std::uint64_t at) { page.expired(origin + at - 760 * ms, origin + at); }
    void reconnect(std::uint64_t end, std::uint64_t start) {
        page.ended("The bridge stopped answering.", origin + end);
        page.started("/dev/pts/0", origin + start);
    }
    std::string markup(std::uint64_t end) {
        page.ended("", origin + end);
        return page.page("run.rec");
    }

    HtmlReport page;

private:
    std::uint32_t sequence_ = 0;
};

std::string row(const std::string& html, const std::string& what) {
    const auto at = html.find("<tr><td>" + what + "</td><td>");
    if (at == std::string::npos) return "(no row " + what + ")";
    const auto from = at + what.size() + 17;
    return html.substr(from, html.find("</td>", from) - from);
}

// The d attribute of the path whose title is `title`.
std::string path(const std::string& html, const std::string& title) {
    const auto end = html.find("\"><title>" + title + "</title></path>");
    if (end == std::string::npos) return "";
    const auto start = html.rfind(" d=\"", end);
    return html.substr(start + 4, end - start - 4);
}

struct Point {
    char command;
    double x, y;
};

// "M x y Hx" and "L x y Hx" steps, as the page draws them.
std::vector<Point> steps(const std::string& d) {
    std::vector<Point> points;
    std::regex step("([ML])([-0-9.]+) ([-0-9.]+)H([-0-9.]+)");
    for (std::sregex_iterator it(d.begin(), d.end(), step), end; it != end; ++it) {
        points.push_back({(*it)[1].str()[0], std::stod((*it)[2]), std::stod((*it)[3])});
        points.push_back({'H', std::stod((*it)[4]), std::stod((*it)[3])});
    }
    return points;
}

struct GapCase {
    const char* name;
    void (*run)(PageRun& run);
    const char* gap;  // the trackpad's longest gap on the page
};

void PrintTo(const GapCase& c, std::ostream* out) { *out << c.name; }

class LongestGap : public ::testing::TestWithParam<GapCase> {};

TEST_P(LongestGap, CountsOnlyWhileTheDeviceStreams) {
    PageRun run;
    GetParam().run(run);
    EXPECT_EQ(row(run.markup(5000 * ms), "trackpad: longest gap between reports while streaming"), GetParam().gap);
}

INSTANTIATE_TEST_SUITE_P(
    HtmlReport, LongestGap,
    ::testing::Values(
        GapCase{"WithinOneStream",
                [](PageRun& r) {
                    r.reports(trackpad, 0, 100 * ms);
                    r.report(trackpad, 125 * ms);
                },
                "35.0 ms"},
        GapCase{"NotAcrossARenewal",
                [](PageRun& r) {
                    r.reports(trackpad, 0, 100 * ms);
                    r.renewal(400 * ms);
                    r.reports(trackpad, 900 * ms, 1000 * ms, 15 * ms);
                },
                "15.0 ms"},
        GapCase{"NotAcrossAPause",
                [](PageRun& r) {
                    r.reports(trackpad, 0, 100 * ms);
                    r.pause(900 * ms);
                    r.reports(trackpad, 1000 * ms, 1100 * ms, 12 * ms);
                },
                "12.0 ms"},
        GapCase{"NotAcrossADisconnection",
                [](PageRun& r) {
                    r.reports(trackpad, 0, 100 * ms, 11 * ms);
                    r.reconnect(200 * ms, 3000 * ms);
                    r.reports(trackpad, 3000 * ms, 3100 * ms);
                },
                "11.0 ms"},
        GapCase{"NotAcrossARelease",
                [](PageRun& r) {
                    r.reports(trackpad, 0, 100 * ms, 14 * ms);
                    r.release(trackpad, 150 * ms);
                    r.reports(trackpad, 2000 * ms, 2100 * ms);
                },
                "14.0 ms"},
        // Another device's reports do not make the trackpad stream.
        GapCase{"NotFromAnotherDevice",
                [](PageRun& r) {
                    r.reports(trackpad, 0, 50 * ms);
                    r.reports(mouse, 60 * ms, 400 * ms);
                    r.report(trackpad, 400 * ms);
                },
                "360.0 ms"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HtmlReport, TheLastPartialSecondIsRatedOverItsPartAndStaysInTheFrame) {
    PageRun run;
    run.reports(trackpad, 0, 1500 * ms);  // 100 a second throughout
    const std::string html = run.markup(1500 * ms);
    const auto points = steps(path(html, "trackpad reports per second"));
    ASSERT_FALSE(points.empty()) << html;
    for (const Point& p : points) {
        EXPECT_DOUBLE_EQ(p.y, points.front().y) << "the half second is drawn at another rate";
        EXPECT_LE(p.x, 1000.0) << "drawn past the recording's end";
    }
    EXPECT_DOUBLE_EQ(points.back().x, 1000.0);
    EXPECT_NE(html.find("peak 100)"), std::string::npos);
}

TEST(HtmlReport, ASilenceIsShadedAndStartsAtItsOwnTime) {
    PageRun run;
    run.reports(trackpad, 0, 500 * ms);
    run.reports(trackpad, 1300 * ms, 2000 * ms);
    const std::string html = run.markup(2000 * ms);
    EXPECT_NE(html.find("<title>silent 0.490 s to 1.300 s</title>"), std::string::npos) << html;
    EXPECT_NE(html.find("<b style=\"color:#8a6d00\">silent</b> the bridge said nothing for 810.0 ms, to 1.300 s"),
              std::string::npos);
    // The rate stops at the silence's start (0.49 s of 2 s across 1000 px) and starts again after it,
    // at 100 a second on both sides: not at 0, and not averaged over the second.
    const auto points = steps(path(html, "trackpad reports per second"));
    ASSERT_EQ(points.size(), 4u) << path(html, "trackpad reports per second");
    EXPECT_EQ(points[0].command, 'M');
    EXPECT_DOUBLE_EQ(points[1].x, 245.0);
    EXPECT_EQ(points[2].command, 'M');
    EXPECT_DOUBLE_EQ(points[2].x, 650.0);
    // 50 reports over 0.49 s, then 70 over 0.7 s: 102 and 100 a second, on an axis up to 150.
    EXPECT_NEAR(points[1].y, points[3].y, 3);
    EXPECT_LT(points[1].y, 75) << "drawn below half the axis";
    EXPECT_EQ(row(html, "longest silence of the bridge"), "810.0 ms");
}

TEST(HtmlReport, TheHeadlineListsEveryResetPauseAndEndWithItsReason) {
    PageRun run;
    run.reports(trackpad, 0, 200 * ms);
    run.renewal(210 * ms);
    run.reports(trackpad, 220 * ms, 900 * ms);
    run.pause(1700 * ms);
    run.reconnect(1800 * ms, 2000 * ms);
    run.page.startedAt("2026-12-16T22:46:31Z");
    run.page.closing("The setup app is using the bridge.");
    const std::string html = run.markup(2500 * ms);
    const auto headline = html.substr(html.find("<ol id=\"headline\">"), html.find("</ol>") - html.find("<ol id=\"headline\">"));
    const std::vector<std::string> expected{
        "0.000 s</span> <b style=\"color:#2ca02c\">connect</b> connected to /dev/pts/0",
        "0.210 s</span> <b style=\"color:#9467bd\">reset</b> stream renewed: malformed record",
        "0.890 s</span> <b style=\"color:#8a6d00\">silent</b> the bridge said nothing for 910.0 ms, to 1.800 s",
        "1.700 s</span> <b style=\"color:#d62728\">pause</b> input paused: no ready record for 760.0 ms",
        "1.800 s</span> <b style=\"color:#444444\">end</b> connection ended: The bridge stopped answering.",
        "1.800 s</span> <b style=\"color:#8a6d00\">disconnected</b> no connection for 200.0 ms, to 2.000 s",
        "2.000 s</span> <b style=\"color:#2ca02c\">connect</b> connected to /dev/pts/0",
        "2.000 s</span> <b style=\"color:#8a6d00\">silent</b> the bridge said nothing for 500.0 ms, to 2.500 s",
        "2.500 s</span> <b style=\"color:#444444\">end</b> connection ended: The setup app is using the bridge."};
    std::size_t at = 0;
    for (const auto& entry : expected) {
        const auto found = headline.find(entry, at);
        EXPECT_NE(found, std::string::npos) << entry << "\nnot in order in\n" << headline;
        if (found != std::string::npos) at = found;
    }
    // Each line has its word on top of it, and the wall-clock start names the time axis.
    for (const char* word : {">connect</text>", ">reset</text>", ">pause</text>", ">end</text>"})
        EXPECT_NE(html.find(word), std::string::npos) << word;
    std::size_t labels = 0;
    for (auto p = html.find("class=\"event-label\""); p != std::string::npos; p = html.find("class=\"event-label\"", p + 1))
        ++labels;
    EXPECT_EQ(labels, 6u);
    EXPECT_NE(html.find("seconds since 2026-12-16T22:46:31Z</text>"), std::string::npos);
}

} // namespace
