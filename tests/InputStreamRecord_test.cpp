// The text form of "EVT input" lines: which lines give a record, which give nothing, and
// which are malformed.
#include "CorvaneInput/stream/InputStreamRecord.h"
#include "support/InputStreamPrint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {

namespace {

// A payload of the given size whose bytes vary, so both digits and letters appear in its hex.
std::vector<std::uint8_t> varied(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    // Steps of 7 from 0xA0, cut to a byte, give a0, a7, ae, b5 and so on. As 7 and 256 share no
    // factor, the first 256 bytes all differ, so a payload with bytes shifted or swapped would not
    // compare equal.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 0xA0);
    return bytes;
}

// Writes two lower-case digits per byte, high half first: varied(2) becomes "a0a7". The format
// cases below compare this text with format(), so the letter case and digit order here are part of
// what they expect.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// Fixes version 1, token 9, sequence 4 and time 2000, and lets the rest vary. Kind and ID are int
// rather than a byte so that a row can write a number beyond 255, such as 305. The payload goes in
// unchecked, so a row can also pass an odd digit, a space or nothing at all.
std::string reportLine(int kind, int id, const std::string& payload) {
    return "EVT input 1 9 4 2000 " + std::to_string(kind) + " " + std::to_string(id) + " " + payload;
}

// The record that reportLine() with the same kind, ID and bytes has to parse to. Token 9, sequence
// 4 and time 2000 are repeated from that line, so a change to one needs the same change in the
// other.
InputStreamRecord report(std::uint8_t kind, std::uint8_t id, const std::vector<std::uint8_t>& bytes) {
    return InputStreamRecord::report(9, 4, 2000, kind, id, bytes);
}

// A ready line padded with leading zeros in its time field to exactly `length` bytes.
std::string readyLineOfLength(std::size_t length) {
    const std::string head = "EVT input.ready 1 9 ";
    const std::string tail = "1000 0";
    // The head is 20 bytes and the tail 6, so a length of 511 takes 485 zeros. The length must be
    // at least 26: the subtraction is unsigned and would wrap to a huge count below that.
    return head + std::string(length - head.size() - tail.size(), '0') + tail;
}

// The ways parse() can answer: a record, nullopt for a line that is not an input-stream line, and
// an InputProtocolError for one that is but breaks the grammar.
enum class Outcome { record, none, malformed };

struct ParseCase {
    // Becomes part of the test's name, so it has to be unique within the table and made of
    // letters, digits and underscores only; googletest refuses other names.
    std::string name;
    std::string line;
    Outcome outcome;
    // Compared only when the outcome is `record`; ignored() and refused() leave it at its default.
    InputStreamRecord expected{};
};

ParseCase gives(std::string name, std::string line, InputStreamRecord record) {
    return {std::move(name), std::move(line), Outcome::record, record};
}
ParseCase ignored(std::string name, std::string line) { return {std::move(name), std::move(line), Outcome::none}; }
ParseCase refused(std::string name, std::string line) {
    return {std::move(name), std::move(line), Outcome::malformed};
}

// Limits are tested from both sides. A trackpad payload of 138 bytes (3 + 9 * 15) is accepted and
// 147 (3 + 9 * 16) refused; for the mouse it is 133 (13 + 8 * 15) and 141 (13 + 8 * 16). Release
// kind 258 is 256 + 2 and report ID 305 is 256 + 49, so a parser that cut numbers to a byte before
// checking them would take both for valid values.
std::vector<ParseCase> parseCases() {
    // Lines carry the report ID in decimal, so 0x90 appears as 144. It goes with kind 2 or 3,
    // while 49 needs kind 2 and 18 needs kind 3. In the two mismatch rows, 13 bytes is a valid
    // length for kind 3 and 7 bytes a valid length for ID 18, so a length check that looked at the
    // kind alone, or at the ID alone, would let one of them through.
    const auto two = varied(2);
    // Numbers are judged by value and not by digit count: a token may have any run of leading
    // zeros that fits the line, yet 4294967296 is refused with or without them. Nineteen nines fit
    // in 64 bits but not in 32, so they are a valid time and an invalid token; twenty nines are
    // too large for both. A plus sign is accepted, and a sequence may be written -0, but a token
    // of 0 is refused. The version is stricter than the other numbers: neither 01 nor +1 passes
    // for 1.
    return {
        // Closed.
        gives("ClosedToken7", "EVT input.closed 1 7", InputStreamRecord::closed(7)),
        refused("ClosedToken0", "EVT input.closed 1 0"),
        refused("ClosedTrailingSpace", "EVT input.closed 1 7 "),
        refused("ClosedExtraField", "EVT input.closed 1 7 8"),
        refused("ClosedNoToken", "EVT input.closed 1"),
        refused("ClosedEmptyToken", "EVT input.closed 1 "),

        // Ready carries time before sequence.
        gives("ReadyTimeThenSequence", "EVT input.ready 1 9 1000 0", InputStreamRecord::ready(9, 1000, 0)),
        gives("ReadySwappedFields", "EVT input.ready 1 9 0 1000", InputStreamRecord::ready(9, 0, 1000)),
        refused("ReadyFiveFields", "EVT input.ready 1 9 1000"),
        refused("ReadySevenFields", "EVT input.ready 1 9 1000 0 0"),

        // Release carries sequence before time.
        gives("ReleaseTrackpad", "EVT input.release 1 9 4 2000 2", InputStreamRecord::release(9, 4, 2000, 2)),
        gives("ReleaseMouse", "EVT input.release 1 9 4 2000 3", InputStreamRecord::release(9, 4, 2000, 3)),
        refused("ReleaseKind4", "EVT input.release 1 9 4 2000 4"),
        refused("ReleaseKind1", "EVT input.release 1 9 4 2000 1"),
        refused("ReleaseKind258", "EVT input.release 1 9 4 2000 258"),
        refused("ReleaseSixFields", "EVT input.release 1 9 4 2000"),
        refused("ReleaseEightFields", "EVT input.release 1 9 4 2000 2 49"),

        // Report ID 0x90: exactly two bytes, for either device.
        gives("NoFrameReportTrackpad", reportLine(2, 144, hex(two)), report(2, 144, two)),
        gives("NoFrameReportMouse", reportLine(3, 144, hex(two)), report(3, 144, two)),
        refused("NoFrameReportOneByte", reportLine(2, 144, hex(varied(1)))),
        refused("NoFrameReportThreeBytes", reportLine(3, 144, hex(varied(3)))),
        refused("NoFrameReportKind4", reportLine(4, 144, hex(two))),

        // Trackpad multitouch: 3 + 9n bytes.
        gives("TrackpadHeaderOnly", reportLine(2, 49, hex(varied(3))), report(2, 49, varied(3))),
        gives("TrackpadOneContact", reportLine(2, 49, hex(varied(12))), report(2, 49, varied(12))),
        gives("TrackpadFifteenContacts", reportLine(2, 49, hex(varied(138))), report(2, 49, varied(138))),
        refused("TrackpadFourBytes", reportLine(2, 49, hex(varied(4)))),
        refused("TrackpadOneByte", reportLine(2, 49, hex(varied(1)))),
        refused("TrackpadSixteenContacts", reportLine(2, 49, hex(varied(147)))),
        refused("TrackpadIdWithMouseKind", reportLine(3, 49, hex(varied(13)))),

        // Mouse multitouch: 7, or 13 + 8n bytes.
        gives("MousePlain", reportLine(3, 18, hex(varied(7))), report(3, 18, varied(7))),
        gives("MouseHeaderOnly", reportLine(3, 18, hex(varied(13))), report(3, 18, varied(13))),
        gives("MouseOneContact", reportLine(3, 18, hex(varied(21))), report(3, 18, varied(21))),
        gives("MouseFifteenContacts", reportLine(3, 18, hex(varied(133))), report(3, 18, varied(133))),
        refused("MouseEightBytes", reportLine(3, 18, hex(varied(8)))),
        refused("MouseTwelveBytes", reportLine(3, 18, hex(varied(12)))),
        refused("MouseSixteenContacts", reportLine(3, 18, hex(varied(141)))),
        refused("MouseIdWithTrackpadKind", reportLine(2, 18, hex(varied(7)))),
        refused("UnknownReportId", reportLine(2, 48, hex(varied(3)))),
        refused("ReportIdOver255", reportLine(2, 305, hex(varied(3)))),
        gives("ReportIdWithPlus", "EVT input 1 9 4 2000 3 +144 abcd", report(3, 144, {0xAB, 0xCD})),
        refused("ReportEightFields", "EVT input 1 9 4 2000 2 49"),
        refused("ReportTenFields", reportLine(2, 49, "000000 00")),

        // Hex payload.
        gives("HexUpperCase", reportLine(2, 144, "ABCD"), report(2, 144, {0xAB, 0xCD})),
        gives("HexLowerCase", reportLine(2, 144, "abcd"), report(2, 144, {0xAB, 0xCD})),
        gives("HexMixedCase", reportLine(2, 144, "aBcD"), report(2, 144, {0xAB, 0xCD})),
        refused("HexLetterBeyondF", reportLine(2, 144, "abcg")),
        refused("HexUpperLetterBeyondF", reportLine(2, 144, "aGcd")),
        refused("HexOddDigits", reportLine(2, 49, hex(varied(3)) + "0")),
        refused("HexEmpty", reportLine(2, 144, "")),
        refused("HexPrefixed", reportLine(2, 144, "0xab")),
        refused("HexOverLongEvenIfRuleWouldFit", reportLine(2, 49, hex(varied(138)) + "00")),

        // Numbers.
        gives("TokenMaximum", "EVT input.closed 1 4294967295", InputStreamRecord::closed(4294967295u)),
        refused("TokenTwoToThe32", "EVT input.closed 1 4294967296"),
        refused("TokenFarTooLarge", "EVT input.closed 1 99999999999999999999999"),
        gives("TokenPlusSign", "EVT input.closed 1 +7", InputStreamRecord::closed(7)),
        gives("TokenLeadingZeros", "EVT input.closed 1 0000000000000000000000007", InputStreamRecord::closed(7)),
        refused("TokenMinusZero", "EVT input.closed 1 -0"),
        refused("TokenNegative", "EVT input.closed 1 -7"),
        refused("TokenSignOnly", "EVT input.closed 1 +"),
        refused("TokenTwoSigns", "EVT input.closed 1 +-7"),
        refused("TokenTrailingLetter", "EVT input.closed 1 7a"),
        refused("TokenHex", "EVT input.closed 1 0x7"),
        refused("TokenNonAsciiDigit", "EVT input.closed 1 \xd9\xa7"),
        gives("SequenceMinusZero", "EVT input.ready 1 9 1000 -0", InputStreamRecord::ready(9, 1000, 0)),
        gives("SequenceMinusZeros", "EVT input.ready 1 9 1000 -000", InputStreamRecord::ready(9, 1000, 0)),
        refused("SequenceMinusOne", "EVT input.ready 1 9 1000 -1"),
        gives("SequenceMaximum", "EVT input.release 1 9 4294967295 5 2",
              InputStreamRecord::release(9, 4294967295u, 5, 2)),
        refused("SequenceTwoToThe32", "EVT input.release 1 9 4294967296 5 2"),
        gives("TimeMaximum", "EVT input.ready 1 9 18446744073709551615 0",
              InputStreamRecord::ready(9, 18446744073709551615u, 0)),
        gives("TimePlusSign", "EVT input.ready 1 9 +18446744073709551615 0",
              InputStreamRecord::ready(9, 18446744073709551615u, 0)),
        refused("TimeTwoToThe64", "EVT input.ready 1 9 18446744073709551616 0"),
        gives("TimeNineteenNines", "EVT input.ready 1 9 9999999999999999999 0",
              InputStreamRecord::ready(9, 9999999999999999999u, 0)),
        refused("TokenNineteenNines", "EVT input.closed 1 9999999999999999999"),
        gives("TokenMaximumAfterManyZeros", "EVT input.closed 1 0000000000000000000000004294967295",
              InputStreamRecord::closed(4294967295u)),
        refused("TokenTooLargeAfterManyZeros", "EVT input.closed 1 0000000000000000000000004294967296"),
        refused("TimeTwentyNines", "EVT input.ready 1 9 99999999999999999999 0"),
        refused("TimeEmpty", "EVT input.ready 1 9  0"),

        // Version field.
        refused("VersionTwo", "EVT input.closed 2 7"),
        refused("VersionLeadingZero", "EVT input.closed 01 7"),
        refused("VersionPlus", "EVT input.closed +1 7"),

        // Separators.
        refused("TwoSpacesAfterWord", "EVT input.closed  1 7"),
        refused("TwoSpacesBeforeToken", "EVT input.closed 1  7"),
        refused("TwoSpacesInReport", reportLine(2, 144, " abcd")),
        refused("TwoSpacesAtEnd", "EVT input.closed 1 7  "),
        refused("TabSeparator", "EVT input.closed 1\t7"),
        refused("CarriageReturn", "EVT input.closed 1 7\r"),

        // Lines that are not input-stream lines, and near misses that are.
        ignored("Capabilities", "EVT capabilities 1 trackpad mouse"),
        ignored("LowerCaseEvt", "evt input.closed 1 7"),
        ignored("Empty", ""),
        ignored("ShortPrefix", "EVT inpu"),
        ignored("LeadingSpace", " EVT input.closed 1 7"),
        ignored("TwoSpacesInPrefix", "EVT  input.closed 1 7"),
        ignored("LongOtherLine", "EVT status " + std::string(600, 'x')),
        refused("PrefixAlone", "EVT input"),
        refused("PrefixAndSpace", "EVT input "),
        refused("WordInputs", "EVT inputs 1 7"),
        refused("WordClosedSuffix", "EVT input.closedx 1 7"),
        refused("WordCapitalised", "EVT input.Ready 1 9 1000 0"),
        refused("WordUnknownVariant", "EVT input.pause 1 9"),

        // Length: 511 bytes is the longest line.
        gives("Line511Bytes", readyLineOfLength(511), InputStreamRecord::ready(9, 1000, 0)),
        refused("Line512Bytes", readyLineOfLength(512)),
        refused("Line4096Bytes", readyLineOfLength(4096)),
    };
}

// Holds no state of its own; it only gives the test below one row of parseCases() at a time.
class InputProtocolParse : public testing::TestWithParam<ParseCase> {};

TEST_P(InputProtocolParse, GivesTheExpectedOutcome) {
    const ParseCase& c = GetParam();
    switch (c.outcome) {
    case Outcome::record: {
        const auto record = InputStreamRecord::parse(c.line);
        // Has to be an ASSERT: it leaves the test when there is no record, before the next line
        // dereferences the optional.
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(*record, c.expected);
        break;
    }
    // The prefix decides before the length does. The 611-byte status line gives nullopt, although
    // an input line of 512 bytes is malformed.
    case Outcome::none: EXPECT_EQ(InputStreamRecord::parse(c.line), std::nullopt); break;
    // A quiet nullopt fails here as well, so a damaged input line cannot pass for a line of
    // another sort.
    case Outcome::malformed: EXPECT_THROW(InputStreamRecord::parse(c.line), InputProtocolError); break;
    }
}

// The lambda names each test after its row, so a failure reads as
// GivesTheExpectedOutcome/ReleaseKind258 instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Lines, InputProtocolParse, testing::ValuesIn(parseCases()),
                         [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// Parsing fills every field of a report record, payload byte for byte.
TEST(InputProtocolRecord, ReportCarriesEveryField) {
    // Token, sequence, time, kind and ID all have different values, so two fields swapped in
    // parsing would show. Seven bytes is the plain mouse length, and the payload mixes upper and
    // lower case and includes 00 and ff.
    const auto record = InputStreamRecord::parse("EVT input 1 77 12 345 3 18 00ff10Ab7e8001");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->type, InputStreamRecord::Case::report);
    EXPECT_EQ(record->token, 77u);
    EXPECT_EQ(record->sequence, 12u);
    EXPECT_EQ(record->time, 345u);
    EXPECT_EQ(record->kind, 3);
    EXPECT_EQ(record->id, 18);
    // The view has to span just the seven payload bytes; with more of the buffer in it the two
    // vectors would differ in length.
    const std::vector<std::uint8_t> payload(record->bytes.view().begin(), record->bytes.view().end());
    EXPECT_EQ(payload, (std::vector<std::uint8_t>{0x00, 0xFF, 0x10, 0xAB, 0x7E, 0x80, 0x01}));
}

// Every character that is not a hex digit spoils a payload wherever it stands: characters
// beside the digit and letter ranges, and the same characters with the high bit set.
TEST(InputProtocolRecord, PayloadRefusesEveryNonHexCharacterAtEveryPosition) {
    const std::string hexDigits = "0123456789abcdefABCDEF";
    const std::string good = "0123456789abcdefABCDEF01";  // 12 bytes: a trackpad header and one contact
    // The line must parse before it is spoilt, or the throws below would say nothing about the
    // character put in.
    ASSERT_TRUE(InputStreamRecord::parse(reportLine(2, 49, good)));
    for (int c = 0; c < 256; ++c) {
        // Leaves out the 22 valid digits, so 234 characters are tried at each of 24 positions. The
        // null character is among them, since find() on a std::string does not count the
        // terminator.
        if (hexDigits.find(static_cast<char>(c)) != std::string::npos) continue;
        for (std::size_t at = 0; at < good.size(); ++at) {
            std::string payload = good;
            // Replacing a character, rather than inserting one, keeps the payload at 24
            // characters, so a refusal cannot come from its length.
            payload[at] = static_cast<char>(c);
            EXPECT_THROW(InputStreamRecord::parse(reportLine(2, 49, payload)), InputProtocolError)
                << "character " << c << " at " << at;
        }
    }
}

// A line handed over as a view into a larger buffer ends where the view ends, whatever follows.
TEST(InputProtocolRecord, ReadsOnlyWithinTheView) {
    const std::string oddHex = "EVT input 1 9 4 2000 2 49 0000000" "0";
    EXPECT_THROW(InputStreamRecord::parse(std::string_view(oddHex).substr(0, oddHex.size() - 1)), InputProtocolError);
    // The 5 lies just outside the view. A parser that read on to it would get 75, itself a valid
    // token, so only the comparison with closed(7) can tell.
    const std::string token = "EVT input.closed 1 7" "5";
    EXPECT_EQ(InputStreamRecord::parse(std::string_view(token).substr(0, token.size() - 1)),
              InputStreamRecord::closed(7));
}

TEST(InputProtocolRecord, ErrorHasOneCaseAndItsText) {
    try {
        // Has the prefix but an unknown word after it, so it must throw and not return nullopt.
        InputStreamRecord::parse("EVT inputs");
        // Reached only when parse() returns, since a throw goes straight to the handler.
        FAIL() << "no error";
    } catch (const InputProtocolError& error) {
        EXPECT_EQ(error.which(), InputProtocolError::Case::malformed);
        EXPECT_EQ(error.description(), "malformed input record");
    }
}

// Records differing in any one field of their case are unequal.
TEST(InputProtocolRecord, EqualityCountsEveryField) {
    const std::vector<std::uint8_t> payload{1, 2, 3};
    const auto base = InputStreamRecord::report(1, 2, 3, 2, 49, payload);
    // Seven of these change one thing in the base: token, sequence, time, kind, ID, last payload
    // byte, payload length. The eighth is a release record with the same token, sequence, time and
    // kind. The list needs report() to accept combinations that parse() refuses, such as kind 3
    // with ID 49 or a trackpad payload of two bytes.
    const std::vector<InputStreamRecord> others{
        InputStreamRecord::report(9, 2, 3, 2, 49, payload),
        InputStreamRecord::report(1, 9, 3, 2, 49, payload),
        InputStreamRecord::report(1, 2, 9, 2, 49, payload),
        InputStreamRecord::report(1, 2, 3, 3, 49, payload),
        InputStreamRecord::report(1, 2, 3, 2, 18, payload),
        InputStreamRecord::report(1, 2, 3, 2, 49, std::vector<std::uint8_t>{1, 2, 4}),
        InputStreamRecord::report(1, 2, 3, 2, 49, std::vector<std::uint8_t>{1, 2}),
        InputStreamRecord::release(1, 2, 3, 2),
    };
    // Without this, an equality that called every pair of records unequal would still get through
    // the loop below.
    EXPECT_EQ(base, InputStreamRecord::report(1, 2, 3, 2, 49, payload));
    for (const auto& other : others) {
        SCOPED_TRACE(testing::PrintToString(other));
        EXPECT_NE(base, other);
    }
    // The same two values change places, so equality has to compare time with time and sequence
    // with sequence.
    EXPECT_NE(InputStreamRecord::ready(1, 5, 6), InputStreamRecord::ready(1, 6, 5));
    EXPECT_NE(InputStreamRecord::release(1, 2, 3, 2), InputStreamRecord::release(1, 2, 3, 3));
    EXPECT_NE(InputStreamRecord::release(1, 2, 3, 2), InputStreamRecord::release(1, 2, 4, 2));
    EXPECT_NE(InputStreamRecord::closed(1), InputStreamRecord::closed(2));
    // The tokens agree and the other ready fields are 0, so the case itself has to count.
    EXPECT_NE(InputStreamRecord::closed(1), InputStreamRecord::ready(1, 0, 0));
}

// Only the payload's own bytes count, not what the buffer holds beyond them.
TEST(InputProtocolRecord, EqualityIgnoresBufferBeyondPayload) {
    ReportBytes a;
    ReportBytes b;
    // With a size of 2 only indexes 0 and 1 belong to the payload. The 3 and 4 at index 2 may
    // therefore differ, while the later change at index 1 has to make the two unequal.
    a.size = b.size = 2;
    a.data = {1, 2, 3};
    b.data = {1, 2, 4};
    EXPECT_EQ(a, b);
    b.data[1] = 5;
    EXPECT_NE(a, b);
}

// A record's line is the grammar's plain form: decimal numbers without sign or leading zeros,
// lower-case hex; and it parses back to the same record.
struct FormatCase {
    // Used as the test's name, so the rules for ParseCase::name hold here too.
    const char* name;
    InputStreamRecord record;
    std::string line;
};

class InputStreamRecordFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(InputStreamRecordFormat, WritesTheLineThatParsesBackToTheRecord) {
    const FormatCase& c = GetParam();
    // Parsing back is not enough by itself: parse() also accepts plus signs, leading zeros and
    // upper-case hex, so a line that is not in the plain form could still return the same record.
    // The exact text is what rules that out.
    EXPECT_EQ(c.record.format(), c.line);
    EXPECT_EQ(InputStreamRecord::parse(c.record.format()), c.record);
}

// Ready, report, release and closed each appear, with the largest token, time and sequence in
// ReadyLargest. TrackpadLongest has a head of 26 bytes and 276 hex digits for its 138 bytes, which
// makes 302 and stays well under the 511 that parse() accepts.
INSTANTIATE_TEST_SUITE_P(
    Records, InputStreamRecordFormat,
    ::testing::Values(
        FormatCase{"Ready", InputStreamRecord::ready(9, 1000, 0), "EVT input.ready 1 9 1000 0"},
        FormatCase{"ReadyLargest", InputStreamRecord::ready(4294967295u, 18446744073709551615ull, 4294967295u),
                   "EVT input.ready 1 4294967295 18446744073709551615 4294967295"},
        FormatCase{"NoFrame", report(3, 144, {0xAB, 0xCD}), "EVT input 1 9 4 2000 3 144 abcd"},
        FormatCase{"Trackpad", report(2, 49, {0x00, 0x0F, 0xF0}), "EVT input 1 9 4 2000 2 49 000ff0"},
        FormatCase{"TrackpadLongest", report(2, 49, varied(138)), "EVT input 1 9 4 2000 2 49 " + hex(varied(138))},
        FormatCase{"Mouse", report(3, 18, varied(7)), "EVT input 1 9 4 2000 3 18 " + hex(varied(7))},
        FormatCase{"Release", InputStreamRecord::release(9, 4, 2000, 2), "EVT input.release 1 9 4 2000 2"},
        FormatCase{"Closed", InputStreamRecord::closed(7), "EVT input.closed 1 7"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

TEST(InputProtocolRecord, FactoryRefusesPayloadLongerThanTheBuffer) {
    // One byte over the capacity is the smallest payload that cannot be held. Kind 2 and ID 49
    // belong together, so the length is what the refusal is about, and it must be an exception and
    // not a shortened payload.
    const std::vector<std::uint8_t> payload(ReportBytes::capacity + 1);
    EXPECT_THROW(InputStreamRecord::report(1, 0, 0, 2, 49, payload), InputProtocolError);
}

} // namespace
} // namespace corvane
