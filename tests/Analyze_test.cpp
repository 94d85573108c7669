// `CorvaneInput --analyze`: a recording judged on its own clock, by the real helper.
#include "support/ChildProcess.h"
#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

using corvane::testing::ChildProcess;
using corvane::testing::TemporaryDirectory;
using namespace std::chrono_literals;

namespace {

const std::string helper = CORVANE_BINARY_DIR "/CorvaneInput";
// The tests only read from here; altered copies and output go to temporary directories, so one
// test cannot spoil the data of another.
const std::filesystem::path recordings = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests" / "data" / "recordings";

// Binary mode keeps comparisons exact to the byte. A file that cannot be opened gives an empty
// string, not an error, so a missing trace or page shows up as a failed expectation in the caller.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> fileLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a helper is started to read it.
void writeFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The verdict on each console line of a trace, less the figures the shipped files leave out
// (they were made live, where lateness and the moment's tokens vary).
std::vector<std::string> verdicts(const std::filesystem::path& trace) {
    static const std::regex moment(R"(late -?[0-9.]+ ms|(by|came|record) [0-9.]+ ms|token [0-9]+ expected, got [0-9]+)");
    std::vector<std::string> result;
    for (const auto& line : fileLines(trace)) {
        const auto arrow = line.find(" => ");
        if (line.find(" < ") == std::string::npos || arrow == std::string::npos) continue;
        result.push_back(std::regex_replace(line.substr(arrow + 4), moment, "#"));
    }
    return result;
}

struct Analysis {
    ChildProcess::ExitStatus status;
    std::vector<std::string> out, err;
};

Analysis analyze(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"--analyze"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    ChildProcess child(helper, all);
    auto status = child.waitForExit(30s);
    return {status, child.lines(ChildProcess::Stream::out), child.lines(ChildProcess::Stream::err)};
}

// Each shipped recording, made live on a quiet machine, with what that run printed (.out) and
// its trace's verdicts (.verdicts).
class ShippedRecording : public ::testing::TestWithParam<std::string> {};

// The parameter is a base name: "stalls" stands for stalls.rec as input and stalls.out and
// stalls.verdicts as the expected results.
TEST_P(ShippedRecording, GivesTheRecordedRunsOutputAndVerdicts) {
    TemporaryDirectory dir("corvane-analyze");
    const auto base = recordings / GetParam();
    const auto trace = std::filesystem::path(dir.path()) / "trace";
    Analysis analysis = analyze({base.string() + ".rec", "--trace", trace.string()});
    EXPECT_EQ(analysis.status.code, 0);
    std::vector<std::string> printed;
    // Lines starting with "Reports: " are not compared, so the .out files must not hold them. The
    // closing "Final reports: " line starts differently and is still compared.
    for (const auto& line : analysis.out)
        if (!line.starts_with("Reports: ")) printed.push_back(line);
    EXPECT_EQ(printed, fileLines(base.string() + ".out"));
    EXPECT_EQ(verdicts(trace), fileLines(base.string() + ".verdicts"));
    // One note and no more, which holds for the malformed recording too. ASSERT stops the test
    // here, because the next check indexes err[0].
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
        ChildProcess child(helper, {"--analyze", (recordings / "stalls.rec").string(), "--trace", trace.string()});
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
    // Also becomes the end of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    std::size_t line;  // 1-based line of clean.rec to replace
    std::string replacement;
    std::string expected;  // the start of the note on standard error, after the file's name
    std::string before = "CorvaneInput: ";  // the note before the file's name
};

// GoogleTest finds this by argument-dependent lookup and names the case in its messages instead of
// dumping the struct.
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
    // Damage does not make the run fail; it is reported only on standard error.
    EXPECT_EQ(analysis.status.code, 0);
    ASSERT_FALSE(analysis.err.empty());
    const std::string expected = c.before + file.string() + c.expected;
    EXPECT_TRUE(analysis.err[0].starts_with(expected)) << analysis.err[0] << "\ninstead of\n" << expected;
    ASSERT_FALSE(analysis.out.empty());
    // The summary as last line shows that the analysis got past the damage to its end.
    EXPECT_TRUE(analysis.out.back().starts_with("Final reports: ")) << analysis.out.back();
}

// Each case changes its own copy of clean.rec, so the times 70000 and 5 never meet in one file.
// NoTime lacks the leading number, "\\q" puts a single backslash and a q in the file, and
// OtherCommandSent is a well-formed line whose command alone is wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedRecording,
    ::testing::Values(Damage{"NoTime", 20, "< EVT input 1 2", " line 20 is damaged ("},
                      Damage{"UnknownEscape", 21, "70000 < EVT \\q", " line 21 is damaged ("},
                      Damage{"TimeGoesBack", 22, "5 < EVT link device=mouse connected=1",
                             " line 22 is damaged (its time goes back to 5); skipped."},
                      Damage{"OtherCommandSent", 5, "192 > n",
                             ": line 5 sent \"n\" where the analysis sends \"s\".",
                             "CorvaneInput: What would be sent differs from "}),
    [](const auto& info) { return std::string(info.param.name); });

// The text has the form of a recorded line, yet that alone does not make a recording. Unlike a
// damaged line, this ends with status 1 and prints nothing on standard output. The second path is
// never created, so it gets the message for an unreadable file.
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
