// The bridge simulator's own reading of input-stream lines, case by case from the grammar.
#include "StreamLine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using corvane::bridgesim::readStreamLine;
using corvane::bridgesim::reportRuleProblem;
using corvane::bridgesim::StreamLine;
using Type = StreamLine::Type;

namespace {

StreamLine record(Type type, std::uint32_t token, std::uint32_t sequence = 0, std::uint64_t time = 0,
                  std::uint8_t kind = 0, std::uint8_t id = 0, std::vector<std::uint8_t> bytes = {}) {
    StreamLine line;
    line.type = type;
    line.token = token;
    line.sequence = sequence;
    line.time = time;
    line.kind = kind;
    line.id = id;
    line.bytes = std::move(bytes);
    return line;
}
StreamLine ready(std::uint32_t token, std::uint64_t time, std::uint32_t sequence) {
    return record(Type::ready, token, sequence, time);
}
StreamLine report(std::uint32_t token, std::uint32_t sequence, std::uint64_t time, std::uint8_t kind, std::uint8_t id,
                  std::vector<std::uint8_t> bytes) {
    return record(Type::report, token, sequence, time, kind, id, std::move(bytes));
}
StreamLine release(std::uint32_t token, std::uint32_t sequence, std::uint64_t time, std::uint8_t kind) {
    return record(Type::release, token, sequence, time, kind);
}
StreamLine closed(std::uint32_t token) { return record(Type::closed, token); }

} // namespace

namespace corvane::bridgesim {
void PrintTo(const StreamLine& line, std::ostream* out) {
    static const char* const names[] = {"ready", "report", "release", "closed"};
    *out << names[static_cast<int>(line.type)] << " token " << line.token << " sequence " << line.sequence << " time "
         << line.time << " kind " << int(line.kind) << " id " << int(line.id) << " bytes " << line.bytes.size();
}
} // namespace corvane::bridgesim

namespace {

struct Case {
    std::string name;
    std::string line;
    std::optional<StreamLine> record;  // nothing: no record, whether broken or no stream line
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name << ": \"" << c.line << '"'; }

const std::string zeros12 = "000000000000000000000000";

const Case cases[] = {
    {"Closed", "EVT input.closed 1 7", closed(7)},
    {"ClosedTokenZero", "EVT input.closed 1 0", {}},
    {"ClosedTrailingSpace", "EVT input.closed 1 7 ", {}},
    {"Ready", "EVT input.ready 1 9 1000 0", ready(9, 1000, 0)},
    {"ReadyTimeBeforeSequence", "EVT input.ready 1 9 0 1000", ready(9, 0, 1000)},
    {"ReadyLargestTime", "EVT input.ready 1 9 18446744073709551615 4294967295",
     ready(9, 18446744073709551615ull, 4294967295u)},
    {"ReadyTimeTooLarge", "EVT input.ready 1 9 18446744073709551616 0", {}},
    {"ReadySequenceTooLarge", "EVT input.ready 1 9 0 4294967296", {}},
    {"ReadyFieldMissing", "EVT input.ready 1 9 1000", {}},
    {"Release", "EVT input.release 1 9 4 2000 2", release(9, 4, 2000, 2)},
    {"ReleaseMouse", "EVT input.release 1 9 4 2000 3", release(9, 4, 2000, 3)},
    {"ReleaseKindFour", "EVT input.release 1 9 4 2000 4", {}},
    {"ReleaseExtraField", "EVT input.release 1 9 4 2000 2 49", {}},
    {"NoFrameReportEitherKind", "EVT input 1 9 4 2000 2 144 0102", report(9, 4, 2000, 2, 144, {1, 2})},
    {"NoFrameReportMouse", "EVT input 1 9 4 2000 3 144 0102", report(9, 4, 2000, 3, 144, {1, 2})},
    {"NoFrameReportOneByte", "EVT input 1 9 4 2000 2 144 01", {}},
    {"NoFrameReportThreeBytes", "EVT input 1 9 4 2000 2 144 010203", {}},
    {"TrackpadHeaderOnly", "EVT input 1 9 4 2000 2 49 010000", report(9, 4, 2000, 2, 49, {1, 0, 0})},
    {"TrackpadFourBytes", "EVT input 1 9 4 2000 2 49 01000000", {}},
    {"TrackpadEightByteContact", "EVT input 1 9 4 2000 2 49 0100000000000000000000", {}},
    {"TrackpadLongest", "EVT input 1 9 4 2000 2 49 " + std::string(276, '0'),
     report(9, 4, 2000, 2, 49, std::vector<std::uint8_t>(138))},
    {"MousePlain", "EVT input 1 9 4 2000 3 18 01000000000000", report(9, 4, 2000, 3, 18, {1, 0, 0, 0, 0, 0, 0})},
    {"MouseHeader", "EVT input 1 9 4 2000 3 18 " + std::string(26, '0'),
     report(9, 4, 2000, 3, 18, std::vector<std::uint8_t>(13))},
    {"MouseEightBytes", "EVT input 1 9 4 2000 3 18 0000000000000000", {}},
    {"MouseTwelveBytes", "EVT input 1 9 4 2000 3 18 " + zeros12, {}},
    {"TrackpadIdOnMouse", "EVT input 1 9 4 2000 3 49 010000", {}},
    {"MouseIdOnTrackpad", "EVT input 1 9 4 2000 2 18 01000000000000", {}},
    {"OtherReportId", "EVT input 1 9 4 2000 2 50 010000", {}},
    {"MixedCaseHex", "EVT input 1 9 4 2000 3 144 aBcD", report(9, 4, 2000, 3, 144, {0xAB, 0xCD})},
    {"HexLetterBeyondF", "EVT input 1 9 4 2000 3 144 0g", {}},
    {"HexOdd", "EVT input 1 9 4 2000 2 49 00000", {}},
    {"HexEmpty", "EVT input 1 9 4 2000 2 49 ", {}},
    {"HexTooLong", "EVT input 1 9 4 2000 2 49 " + std::string(278, '0'), {}},
    {"LargestToken", "EVT input.closed 1 4294967295", closed(4294967295u)},
    {"TokenTooLarge", "EVT input.closed 1 4294967296", {}},
    {"TokenWithPlus", "EVT input.closed 1 +12", closed(12)},
    {"MinusZero", "EVT input.ready 1 9 -0 0", ready(9, 0, 0)},
    {"MinusOne", "EVT input.ready 1 9 -1 0", {}},
    {"SignAlone", "EVT input.ready 1 9 + 0", {}},
    {"TwoSpaces", "EVT input.ready 1 9  1000 0", {}},
    {"Tab", "EVT input.ready 1 9\t1000 0", {}},
    {"VersionTwo", "EVT input.ready 2 9 1000 0", {}},
    {"InputsIsNoHead", "EVT inputs 1 9", {}},
    {"LowerCase", "evt input.closed 1 7", {}},
    {"OtherEvent", "EVT capabilities combined=1", {}},
    {"TooLong", "EVT input.closed 1 " + std::string(492, '0') + "7", {}},
    {"LongestLine", "EVT input.closed 1 " + std::string(491, '0') + "7", closed(7)},
};

class StreamLineCase : public ::testing::TestWithParam<Case> {};

TEST_P(StreamLineCase, ReadsAsTheGrammarSays) {
    const Case& c = GetParam();
    EXPECT_EQ(readStreamLine(c.line), c.record);
}

INSTANTIATE_TEST_SUITE_P(Grammar, StreamLineCase, ::testing::ValuesIn(cases),
                         [](const auto& info) { return info.param.name; });

TEST(StreamLine, ReportRulesNameWhatIsWrong) {
    const std::vector<std::uint8_t> header(3), plain(7), twoBytes(2), tooLong(139);
    EXPECT_EQ(reportRuleProblem(2, 0x31, header), std::nullopt);
    EXPECT_EQ(reportRuleProblem(3, 0x12, plain), std::nullopt);
    EXPECT_EQ(reportRuleProblem(3, 0x90, twoBytes), std::nullopt);
    EXPECT_EQ(reportRuleProblem(4, 0x31, header), "kind 4 is no device");
    EXPECT_EQ(reportRuleProblem(2, 0x12, plain), "report ID 18 is not the device's");
    EXPECT_EQ(reportRuleProblem(2, 0x90, header), "report 0x90 carries two bytes");
    EXPECT_EQ(reportRuleProblem(2, 0x31, tooLong), "a payload holds 1 to 138 bytes");
    EXPECT_EQ(reportRuleProblem(3, 0x12, header), "the device's report has no such length");
}

} // namespace
