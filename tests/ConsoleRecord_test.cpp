// The console recording: its text form, and the writer's line framing, size limit and errors.
#include "CorvaneInput/bridge/ConsoleRecord.h"
#include "CorvaneInputCLI/diagnosis/ConsoleRecording.h"
#include "CorvaneInputCLI/process/RuntimeError.h"
#include "support/CapturedOutput.h"
#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

using namespace corvane;
using corvane::testing::CapturedOutput;
using corvane::testing::TemporaryDirectory;

namespace {

// The two forms of one string: bytes as they came from the console, text as it stands in the
// recording. A case must hold in both directions, since the test runs escape and unescape on it.
struct EscapeCase {
    std::string bytes;
    std::string text;
};

class Escaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escaping, KeepsTheBytesAndOneLinePerEvent) {
    const auto& c = GetParam();
    EXPECT_EQ(record::escape(c.bytes), c.text);
    EXPECT_EQ(record::unescape(c.text), c.bytes);
}

// The length 12 is given because a plain literal would end at its zero byte: "tab", a tab, "nul",
// the zero, "del" and 0x7f. In the last case 0xc3 opens a two-byte UTF-8 sequence, but "(" (0x28)
// cannot continue it, so 0xc3 is escaped alone and "(" stays readable.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Escaping,
    ::testing::Values(EscapeCase{"EVT input 1 7 0 10 2 49 000000", "EVT input 1 7 0 10 2 49 000000"},
                      EscapeCase{"a\\b", "a\\\\b"}, EscapeCase{"line\r", "line\\r"},
                      EscapeCase{std::string("tab\tnul\0del\x7f", 12), "tab\\x09nul\\x00del\\x7f"},
                      EscapeCase{"caf\xc3\xa9 \xe2\x80\x93", "caf\xc3\xa9 \xe2\x80\x93"},            // UTF-8 stays
                      EscapeCase{"EVT firmware note=\xc3\x28\xff", "EVT firmware note=\\xc3(\\xff"}));  // not UTF-8

TEST(RecordParse, ReadsEventsAndSaysWhatIsWrong) {
    auto event = record::parse("1200 < EVT input.ready 1 9 1000 0\\r");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->time, 1200u);
    EXPECT_EQ(event->direction, record::Direction::received);
    EXPECT_EQ(event->text, "EVT input.ready 1 9 1000 0\r");
    EXPECT_EQ(record::parse("5 > s")->direction, record::Direction::sent);
    EXPECT_EQ(record::parse("5 <~ EVT inp")->direction, record::Direction::receivedPartial);
    EXPECT_EQ(record::parse("0 <")->text, "");  // an empty line
    EXPECT_FALSE(record::parse("# a comment"));
    EXPECT_FALSE(record::parse(""));

    const std::vector<std::pair<std::string, std::string>> broken = {
        {"x < s", "no time"}, {"12<s", "no time"}, {"12 ! s", "direction"}, {"12 < bad\\q", "escape"},
        {"12 < cut\\x4", "escape"}};
    for (const auto& [line, reason] : broken) {
        try {
            record::parse(line);
            ADD_FAILURE() << line;
        } catch (const record::ConsoleRecordError& error) {
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << line << ": " << error.what();
        }
    }
}

std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each test has a directory of its own: the tests run as parallel processes.
class RecordingFile : public ::testing::Test {
protected:
    // The events of the file, comments left out.
    std::vector<std::string> events() {
        std::vector<std::string> result;
        // An event starts with its time, so a leading "#" can only be a comment, such as the
        // format line or the note about the limit.
        for (const auto& line : fileLines(path))
            if (!line.starts_with("#")) result.push_back(line);
        return result;
    }
    // Must stay declared before path, whose initializer calls dir.path(); members are initialized
    // in declaration order.
    TemporaryDirectory dir{"corvane-recording"};
    std::string path = dir.path() + "/recording.txt";
};

TEST_F(RecordingFile, FramesLinesAcrossReadsWithTheTimeTheirEndArrived) {
    {
        ConsoleRecording recording(path);
        recording.started("/dev/pts/9", 1000);
        recording.sent("s", 1100);
        recording.received("EVT capa", 1500);
        recording.received("bilities combined=1\r\nEVT link", 2000);
        recording.received(" device=mouse connected=1\n\n", 2600);
        recording.received("EVT inp", 2700);
        recording.sent("cancel mouse\ninput off 7", 3000);
        recording.ended("", 3100);
    }
    EXPECT_EQ(fileLines(path).front(), std::string(record::formatLine));
    const std::vector<std::string> expected = {
        "0 @ open /dev/pts/9",
        "100 > s",
        "1000 < EVT capabilities combined=1\\r",
        "1600 < EVT link device=mouse connected=1",
        "1600 < ",
        "2000 > cancel mouse",
        "2000 > input off 7",
        "2100 <~ EVT inp",
        "2100 @ close",
    };
    EXPECT_EQ(events(), expected);
}

// A run's end keeps why it ended, so that an analysis can say it; a plain close still reads as one.
TEST_F(RecordingFile, ARunsEndCarriesItsReason) {
    const char* reasons[] = {"The bridge stopped answering.", "The setup app is using the bridge.",
                             "Corvane was updated; restarting the helper.", ""};
    {
        ConsoleRecording recording(path);
        std::uint64_t at = 1000;
        for (const char* reason : reasons) {
            recording.started("/dev/pts/9", at);
            recording.ended(reason, at + 10);
            at += 100;
        }
    }
    const auto lines = events();
    ASSERT_EQ(lines.size(), 2 * std::size(reasons));
    for (std::size_t i = 0; i < std::size(reasons); ++i) {
        const auto event = record::parse(lines[2 * i + 1]);
        ASSERT_TRUE(event) << lines[2 * i + 1];
        const auto reason = record::closeReason(event->text);
        ASSERT_TRUE(reason) << lines[2 * i + 1];
        EXPECT_EQ(*reason, reasons[i]);
    }
    EXPECT_EQ(lines.back(), "310 @ close");
    EXPECT_FALSE(record::closeReason("open /dev/pts/9"));
    EXPECT_FALSE(record::closeReason("closed"));
}

TEST_F(RecordingFile, StopsAtItsLimitWithOneMessageAndANoteInTheFile) {
    CapturedOutput output;
    {
        ConsoleRecording recording(path, 1000);
        recording.started("/dev/pts/9", 0);
        for (int i = 0; i < 100; ++i) recording.received("EVT input.ready 1 9 1000 " + std::to_string(i) + "\n", i);
        EXPECT_FALSE(recording.recording());
        EXPECT_LE(recording.size(), 1000u);
    }
    const auto lines = fileLines(path);
    EXPECT_EQ(lines.back(), "# stopped: the limit of 1000 bytes was reached");
    // The limit holds to the byte, the note included.
    EXPECT_LE(std::filesystem::file_size(path), 1000u);
    EXPECT_EQ(output.err(), "CorvaneInput: The recording " + path +
                                " reached its limit of 1000 bytes and stopped; --record-limit sets another.\n");
    EXPECT_EQ(output.out(), "");
}

TEST_F(RecordingFile, WithoutALimitItKeepsGoing) {
    ConsoleRecording recording(path, 0);
    recording.started("/dev/pts/9", 0);
    const std::string line(400, 'x');
    for (int i = 0; i < 3000; ++i) recording.received(line + "\n", i);
    EXPECT_TRUE(recording.recording());
    EXPECT_GT(recording.size(), ConsoleRecording::defaultLimit / 100);
}

TEST_F(RecordingFile, ALineThatNeverEndsIsWrittenInPieces) {
    {
        ConsoleRecording recording(path);
        recording.started("/dev/pts/9", 0);
        for (int i = 0; i < 10; ++i) recording.received(std::string(1000, 'y'), i);
    }
    std::size_t pieces = 0, bytes = 0;
    for (const auto& line : events()) {
        if (line.find(" <~ ") == std::string::npos) continue;
        ++pieces;
        bytes += line.size() - line.find(" <~ ") - 4;
    }
    EXPECT_EQ(bytes, 10000u);
    EXPECT_GE(pieces, 2u);
}

TEST(RecordingErrors, AFileThatCannotBeOpenedIsAnError) {
    try {
        // The file is opened in the constructor, so a bad path is reported before any event is
        // recorded.
        ConsoleRecording recording("/nonexistent-dir/recording.txt");
        FAIL() << "no error";
    } catch (const RuntimeError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cannot write the recording /nonexistent-dir/recording.txt: No such file or directory");
    }
}

TEST(RecordingErrors, AFileThatTakesNothingIsAnError) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    try {
        // Opening /dev/full succeeds and only writing to it fails, with ENOSPC. The constructor
        // therefore has to push bytes out itself for the error to surface here.
        ConsoleRecording recording("/dev/full");
        FAIL() << "no error";
    } catch (const RuntimeError& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot write the recording /dev/full: No space left on device");
    }
}

} // namespace
