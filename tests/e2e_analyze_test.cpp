// `CorvaneInput --analyze`: a recording judged on its own clock, by the real helper.
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/SourceTree.h"
#include "support/TemporaryStateDirectory.h"
#include "support/TemporaryDirectory.h"
#include "support/TraceVerdicts.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

using corvane::testing::ChildProcess;
using corvane::testing::helperProgram;
using corvane::testing::TemporaryDirectory;
using corvane::testing::fileLines;
using corvane::testing::verdicts;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path& recordings = corvane::testing::shippedRecordings;

std::string fileText(const std::filesystem::path& path) { return corvane::testing::readText(path.string()); }

void writeFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct Analysis {
    ChildProcess::ExitStatus status;
    std::vector<std::string> out, err;
};

Analysis analyze(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"--analyze"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    ChildProcess child(helperProgram, all);
    auto status = child.waitForExit(30s);
    return {status, child.lines(ChildProcess::Stream::out), child.lines(ChildProcess::Stream::err)};
}

// Each shipped recording, made live on a quiet machine, with what that run printed (.out) and
// its trace's verdicts (.verdicts).
class ShippedRecording : public ::testing::TestWithParam<std::string> {};

TEST_P(ShippedRecording, GivesTheRecordedRunsOutputAndVerdicts) {
    TemporaryDirectory dir("corvane-analyze");
    const auto base = recordings / GetParam();
    const auto trace = std::filesystem::path(dir.path()) / "trace";
    Analysis analysis = analyze({base.string() + ".rec", "--trace", trace.string()});
    EXPECT_EQ(analysis.status.code, 0);
    std::vector<std::string> printed;
    for (const auto& line : analysis.out)
        if (!line.starts_with("Reports: ")) printed.push_back(line);
    EXPECT_EQ(printed, fileLines(base.string() + ".out"));
    EXPECT_EQ(verdicts(trace), fileLines(base.string() + ".verdicts"));
    ASSERT_EQ(analysis.err.size(), 1u) << ::testing::PrintToString(analysis.err);
    EXPECT_TRUE(analysis.err[0].starts_with("CorvaneInput: What would be sent agrees with ")) << analysis.err[0];
    // Trace lines carry the recording's own time, not the time of day.
    EXPECT_TRUE(fileText(trace).starts_with("0.000000 @ open /dev/pts/0\n")) << fileText(trace).substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(Recordings, ShippedRecording, ::testing::Values("clean", "stalls", "malformed"));

TEST(Analyze, TheSameRecordingGivesByteIdenticalOutputAndTrace) {
    TemporaryDirectory dir("corvane-analyze");
    std::string first[3], second[3];
    for (std::string* run : {first, second}) {
        const auto trace = std::filesystem::path(dir.path()) / "trace";
        ChildProcess child(helperProgram, {"--analyze", (recordings / "stalls.rec").string(), "--trace", trace.string()});
        EXPECT_EQ(child.waitForExit(30s).code, 0);
        run[0] = child.text(ChildProcess::Stream::out);
        run[1] = child.text(ChildProcess::Stream::err);
        run[2] = fileText(trace);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(first[i], second[i]) << i;
    EXPECT_NE(first[2].find("@ stream stale"), std::string::npos);
}

// A recording altered by hand: each damage is named by its line number and the rest is
// still judged; a command that differs from what the analysis would send is named too.
struct Damage {
    const char* name;
    std::size_t line;  // 1-based line of clean.rec to replace
    std::string replacement;
    std::string expected;  // the start of the note on standard error, after the file's name
    std::string before = "CorvaneInput: ";  // the note before the file's name
    int code = 0;  // the exit status: 2 where what would be sent differs
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class DamagedRecording : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedRecording, IsNamedAndTheAnalysisGoesOn) {
    const Damage& c = GetParam();
    TemporaryDirectory dir("corvane-analyze");
    auto lines = fileLines(recordings / "clean.rec");
    ASSERT_GT(lines.size(), c.line);
    lines[c.line - 1] = c.replacement;
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    const auto file = std::filesystem::path(dir.path()) / "damaged.rec";
    writeFile(file, text);

    Analysis analysis = analyze({file.string()});
    EXPECT_EQ(analysis.status.code, c.code);
    ASSERT_FALSE(analysis.err.empty());
    const std::string expected = c.before + file.string() + c.expected;
    EXPECT_TRUE(analysis.err[0].starts_with(expected)) << analysis.err[0] << "\ninstead of\n" << expected;
    ASSERT_FALSE(analysis.out.empty());
    EXPECT_TRUE(analysis.out.back().starts_with("Final reports: ")) << analysis.out.back();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedRecording,
    ::testing::Values(Damage{"NoTime", 20, "< EVT input 1 2", " line 20 is damaged ("},
                      Damage{"UnknownEscape", 21, "70000 < EVT \\q", " line 21 is damaged ("},
                      Damage{"TimeGoesBack", 22, "5 < EVT link device=mouse connected=1",
                             " line 22 is damaged (its time goes back to 5); skipped."},
                      Damage{"OtherCommandSent", 5, "192 > n",
                             ": line 5 sent \"n\" where the analysis sends \"s\".",
                             "CorvaneInput: What would be sent differs from ", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The picture of the recording with stalls: one file that needs nothing else, which draws the
// pause, the renewal and the held bands, each with its reason on hover.
TEST(AnalyzeHtml, DrawsTheStallTheRenewalAndTheHeldBandsInOneFile) {
    TemporaryDirectory dir("corvane-analyze");
    const auto page = std::filesystem::path(dir.path()) / "stalls.html";
    Analysis analysis = analyze({(recordings / "stalls.rec").string(), "--html", page.string()});
    ASSERT_EQ(analysis.status.code, 0) << ::testing::PrintToString(analysis.err);
    const std::string html = fileText(page);
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(html.find("<svg"), std::string::npos);
    for (const char* outside : {"<script", "src=", "href=", "@import", "url("}) EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    EXPECT_NE(html.find("<title>1.504 s: input paused: no ready record for 752.5 ms (limit 750 ms); stream renewed</title>"),
              std::string::npos);
    EXPECT_NE(html.find("<title>1.905 s: stream renewed: first ready late</title>"), std::string::npos);
    EXPECT_NE(html.find("<title>trackpad held 0.069 s to 1.504 s</title>"), std::string::npos);
    EXPECT_NE(html.find("<title>mouse held "), std::string::npos);
    EXPECT_NE(html.find("<title>0.000 s: connected to /dev/pts/0</title>"), std::string::npos);
    // The same page on every run.
    const auto again = std::filesystem::path(dir.path()) / "again.html";
    ASSERT_EQ(analyze({(recordings / "stalls.rec").string(), "--html", again.string()}).status.code, 0);
    EXPECT_EQ(fileText(again), html);
}

// A connection's end on the page says why the run ended, as the recording kept it.
TEST(AnalyzeHtml, AConnectionsEndCarriesTheRecordedReason) {
    TemporaryDirectory dir("corvane-analyze");
    auto lines = fileLines(recordings / "stalls.rec");
    ASSERT_EQ(lines.back(), "3529142 @ close");
    lines.back() = "3529142 @ close: The setup app is using the bridge.";
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    const auto file = std::filesystem::path(dir.path()) / "yielded.rec";
    writeFile(file, text);
    const auto page = std::filesystem::path(dir.path()) / "yielded.html";
    Analysis analysis = analyze({file.string(), "--html", page.string()});
    EXPECT_EQ(analysis.status.code, 0) << ::testing::PrintToString(analysis.err);
    const std::string html = fileText(page);
    EXPECT_NE(html.find("<b style=\"color:#444444\">end</b> connection ended: The setup app is using the bridge.</li>"),
              std::string::npos)
        << html.substr(0, 4000);
    EXPECT_NE(html.find("<title>3.529 s: connection ended: The setup app is using the bridge.</title>"),
              std::string::npos);
    EXPECT_NE(html.find(", started 2026-12-16T22:46:31Z</title>"), std::string::npos);
}

const char* chromiumProgram() {
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(candidate, X_OK) == 0) return candidate;
    return nullptr;
}

std::vector<std::string> chromiumArguments(const std::string& profile, std::vector<std::string> more) {
    std::vector<std::string> arguments{"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                                       "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                       "--user-data-dir=" + profile, "--hide-scrollbars"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// A real browser renders the page: headless Chromium, as a person opening it would see it.
TEST(AnalyzeHtml, RendersInHeadlessChromium) {
    const char* browser = chromiumProgram();
    if (!browser) GTEST_SKIP() << "Chromium is not installed (Debian package chromium)";
    TemporaryDirectory dir("corvane-analyze");
    const auto page = std::filesystem::path(dir.path()) / "stalls.html";
    const auto png = std::filesystem::path(dir.path()) / "stalls.png";
    ASSERT_EQ(analyze({(recordings / "stalls.rec").string(), "--html", page.string()}).status.code, 0);
    ChildProcess chromium(browser, chromiumArguments(dir.path() + "/profile", {"--window-size=1160,900",
                                                                              "--screenshot=" + png.string(),
                                                                              "file://" + page.string()}));
    EXPECT_EQ(chromium.waitForExit(60s).code, 0) << chromium.text(ChildProcess::Stream::err);
    const std::string image = fileText(png);
    ASSERT_GT(image.size(), 24u) << chromium.text(ChildProcess::Stream::err);
    EXPECT_EQ(image.substr(1, 3), "PNG");
    // IHDR: the window's width and height, big-endian.
    auto word = [&](std::size_t at) {
        return (static_cast<unsigned char>(image[at]) << 24) | (static_cast<unsigned char>(image[at + 1]) << 16) |
               (static_cast<unsigned char>(image[at + 2]) << 8) | static_cast<unsigned char>(image[at + 3]);
    };
    EXPECT_EQ(word(16), 1160);
    EXPECT_EQ(word(20), 900);
    // A blank page compresses to almost nothing; the drawing does not.
    EXPECT_GT(image.size(), 20000u);
}

// What a reader sees at a glance, read from the DOM Chromium built of each shipped recording's
// page: the headline above the charts, a word on every event line, ticks with values on both
// axes of the rate and lateness charts, and the zoomed lateness panel with its 0.
class RenderedPage : public ::testing::TestWithParam<std::string> {};

// The element with id `id` up to its own end: the charts' groups hold no group of their own.
std::string element(const std::string& dom, const std::string& id) {
    const auto start = dom.find("id=\"" + id + "\"");
    if (start == std::string::npos) return "";
    return dom.substr(start, dom.find(id == "headline" ? "</ol>" : "</g>", start) - start);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST_P(RenderedPage, ShowsTheHeadlineLabelledLinesTicksAndTheZoomedLateness) {
    const char* browser = chromiumProgram();
    if (!browser) GTEST_SKIP() << "Chromium is not installed (Debian package chromium)";
    TemporaryDirectory dir("corvane-analyze");
    const auto page = std::filesystem::path(dir.path()) / (GetParam() + ".html");
    ASSERT_EQ(analyze({(recordings / (GetParam() + ".rec")).string(), "--html", page.string()}).status.code, 0);
    ChildProcess chromium(browser, chromiumArguments(dir.path() + "/profile",
                                                     {"--window-size=1160,900", "--dump-dom", "file://" + page.string()}));
    ASSERT_EQ(chromium.waitForExit(60s).code, 0) << chromium.text(ChildProcess::Stream::err);
    const std::string dom = chromium.text(ChildProcess::Stream::out);
    ASSERT_NE(dom.find("</svg>"), std::string::npos) << dom.substr(0, 2000);

    // The headline comes before the charts and names every line drawn, with its time.
    const std::string headline = element(dom, "headline");
    ASSERT_FALSE(headline.empty()) << dom.substr(0, 2000);
    EXPECT_LT(dom.find("id=\"headline\""), dom.find("<svg"));
    const std::size_t labels = occurrences(dom, "class=\"event-label\"");
    EXPECT_GE(labels, 2u);
    for (const char* word : {"connect", "end"}) {
        EXPECT_NE(dom.find(std::string("\">") + word + "</text>"), std::string::npos) << word;
        EXPECT_NE(headline.find(std::string("\">") + word + "</b>"), std::string::npos) << word;
    }
    EXPECT_GE(occurrences(headline, "<li>"), labels);

    // Both axes of both charts carry ticks with values; the zoomed panel marks 0 and goes to 50.
    for (const char* chart : {"rate-chart", "lateness-chart", "lateness-zoom"}) {
        const std::string g = element(dom, chart);
        ASSERT_FALSE(g.empty()) << chart;
        EXPECT_GE(occurrences(g, "class=\"tick-x\""), 2u) << chart;
        EXPECT_GE(occurrences(g, "class=\"tick-y\""), 3u) << chart;
        EXPECT_NE(g.find("0.0 s</text>"), std::string::npos) << chart;
    }
    const std::string zoom = element(dom, "lateness-zoom");
    for (const char* value : {">10</text>", ">20</text>", ">50</text>", ">-10</text>", "font-weight=\"bold\">0</tspan>"})
        EXPECT_NE(zoom.find(value), std::string::npos) << value;
    EXPECT_NE(zoom.find("class=\"zero\""), std::string::npos);
    EXPECT_NE(element(dom, "lateness-chart").find(">250</text>"), std::string::npos);
    EXPECT_NE(dom.find("seconds since 2026-12-16T"), std::string::npos);

    if (GetParam() == "stalls") {
        for (const char* entry : {"1.504 s</span> <b style=\"color:#d62728\">pause</b> input paused: no ready record for "
                                  "752.5 ms (limit 750 ms); stream renewed",
                                  "1.905 s</span> <b style=\"color:#9467bd\">reset</b> stream renewed: first ready late",
                                  "0.828 s</span> <b style=\"color:#8a6d00\">silent</b> the bridge said nothing for"})
            EXPECT_NE(headline.find(entry), std::string::npos) << entry << "\nin\n" << headline;
        for (const char* word : {"pause", "reset"})
            EXPECT_NE(dom.find(std::string("\">") + word + "</text>"), std::string::npos) << word;
        EXPECT_NE(element(dom, "gaps").find("<title>silent 0.828 s to 1.860 s</title>"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, RenderedPage, ::testing::Values("clean", "stalls", "malformed"));

TEST(Analyze, AFileThatIsNotARecordingIsRefused) {
    TemporaryDirectory dir("corvane-analyze");
    const auto file = std::filesystem::path(dir.path()) / "notes.txt";
    writeFile(file, "0 < EVT capabilities combined=1\n");
    for (const std::string& path : {file.string(), file.string() + ".missing"}) {
        Analysis analysis = analyze({path});
        EXPECT_EQ(analysis.status.code, 1) << path;
        EXPECT_TRUE(analysis.out.empty()) << ::testing::PrintToString(analysis.out);
        ASSERT_EQ(analysis.err.size(), 1u) << ::testing::PrintToString(analysis.err);
        EXPECT_TRUE(analysis.err[0].starts_with(path == file.string()
                                                    ? "CorvaneInput: " + path + " is not a console recording"
                                                    : "CorvaneInput: Cannot read the recording " + path + ": "))
            << analysis.err[0];
    }
}

} // namespace
