// Validation of trackpad and mouse reports: report ID, length, contact identifiers, and
// whether the report shows anything held.
#include "CorvaneInput/stream/PointerFrame.h"

#include "CorvaneInput/base/Hex.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using DecodeCase = InputDecodeError::Case;

// A zero payload of `size` bytes with the given (index, value) bytes set.
Bytes payload(std::size_t size, std::initializer_list<std::pair<std::size_t, std::uint8_t>> set = {}) {
    Bytes bytes(size);
    for (auto [index, value] : set) bytes.at(index) = value;
    return bytes;
}

// A trackpad payload of 15 contacts with identifiers 0 to 14, the last one touching.
Bytes fullTrackpad() {
    Bytes bytes(138);
    for (std::size_t contact = 0; contact < 15; ++contact) bytes[3 + contact * 9 + 8] = static_cast<std::uint8_t>(contact);
    bytes[3 + 14 * 9 + 5] = 0x20;
    return bytes;
}

// A mouse payload of 15 contacts with identifiers 1 to 15, none touching.
Bytes fullMouse() {
    Bytes bytes(133);
    for (std::size_t contact = 0; contact < 15; ++contact) {
        const unsigned id = contact + 1;
        bytes[13 + contact * 8 + 5] = static_cast<std::uint8_t>((id & 0x03) << 6);
        bytes[13 + contact * 8 + 6] = static_cast<std::uint8_t>(id >> 2);
        bytes[13 + contact * 8 + 7] = 0x0F;
    }
    return bytes;
}

enum class Outcome { noFrame, held, notHeld, fails };

struct FrameCase {
    std::string name;
    PointerDevice device;
    std::uint8_t reportId;
    Bytes bytes;
    Outcome outcome;
    DecodeCase error = DecodeCase::unsupportedReport;
};

FrameCase failing(std::string name, PointerDevice device, std::uint8_t id, Bytes bytes, DecodeCase error) {
    return {std::move(name), device, id, std::move(bytes), Outcome::fails, error};
}

constexpr auto trackpad = PointerDevice::trackpad;
constexpr auto mouse = PointerDevice::mouse;

std::vector<FrameCase> frameCases() {
    return {
        // 0x90 carries no frame, whatever its payload.
        {"TrackpadNoFrameEmpty", trackpad, 0x90, {}, Outcome::noFrame},
        {"MouseNoFrameEmpty", mouse, 0x90, {}, Outcome::noFrame},
        {"TrackpadNoFrameAnyBytes", trackpad, 0x90, payload(5, {{0, 0xFF}}), Outcome::noFrame},
        failing("TrackpadMouseReportId", trackpad, 0x12, payload(7), DecodeCase::unsupportedReport),
        failing("MouseTrackpadReportId", mouse, 0x31, payload(12), DecodeCase::unsupportedReport),
        failing("TrackpadReportIdZero", trackpad, 0x00, payload(3), DecodeCase::unsupportedReport),
        failing("ReportIdCheckedBeforeLength", trackpad, 0x12, payload(2), DecodeCase::unsupportedReport),

        // Trackpad header: button is bit 0 of byte 0.
        {"TrackpadButton", trackpad, 0x31, payload(3, {{0, 0x01}}), Outcome::held},
        {"TrackpadOtherHeaderBit", trackpad, 0x31, payload(3, {{0, 0x02}, {1, 0xFF}, {2, 0xFF}}), Outcome::notHeld},
        // Trackpad contact: touching when any of its bytes 4-7 (payload 7-10) is non-zero.
        {"TrackpadContactUntouched", trackpad, 0x31, payload(12), Outcome::notHeld},
        {"TrackpadContactByte7", trackpad, 0x31, payload(12, {{10, 0x01}}), Outcome::held},
        {"TrackpadContactByte4", trackpad, 0x31, payload(12, {{7, 0x80}}), Outcome::held},
        {"TrackpadContactBytes0To3Ignored", trackpad, 0x31, payload(12, {{3, 1}, {4, 1}, {5, 1}, {6, 1}}),
         Outcome::notHeld},
        {"TrackpadSecondContactTouching", trackpad, 0x31, payload(21, {{11, 0x01}, {20, 0x02}, {17, 0x01}}),
         Outcome::held},
        {"TrackpadFifteenContacts", trackpad, 0x31, fullTrackpad(), Outcome::held},
        failing("TrackpadDuplicateIdHighBitsIgnored", trackpad, 0x31, payload(21, {{11, 0x13}, {20, 0x03}}),
                DecodeCase::duplicateContact),
        failing("TrackpadDuplicateLastContact", trackpad, 0x31,
                [] { auto b = fullTrackpad(); b[137] = 0x00; return b; }(), DecodeCase::duplicateContact),
        {"TrackpadDistinctIds", trackpad, 0x31, payload(21, {{11, 0x03}, {20, 0x04}}), Outcome::notHeld},
        failing("TrackpadEmpty", trackpad, 0x31, {}, DecodeCase::invalidLength),
        failing("TrackpadTwoBytes", trackpad, 0x31, payload(2, {{0, 1}}), DecodeCase::invalidLength),
        failing("TrackpadFourBytes", trackpad, 0x31, payload(4), DecodeCase::invalidLength),
        failing("TrackpadElevenBytes", trackpad, 0x31, payload(11), DecodeCase::invalidLength),
        failing("TrackpadSixteenContacts", trackpad, 0x31, payload(147), DecodeCase::invalidLength),
        failing("TrackpadOneThirtyNine", trackpad, 0x31, payload(139), DecodeCase::invalidLength),
        failing("LengthCheckedBeforeContacts", trackpad, 0x31, payload(22, {{11, 0x03}, {20, 0x03}}),
                DecodeCase::invalidLength),

        // Mouse buttons: either of bits 0-1 of byte 0.
        {"MousePlainRightButton", mouse, 0x12, payload(7, {{0, 0x02}}), Outcome::held},
        {"MousePlainLeftButton", mouse, 0x12, payload(7, {{0, 0x01}}), Outcome::held},
        {"MousePlainOtherBit", mouse, 0x12, payload(7, {{0, 0x04}, {6, 0xFF}}), Outcome::notHeld},
        {"MouseHeaderOnlyButton", mouse, 0x12, payload(13, {{0, 0x01}}), Outcome::held},
        {"MouseHeaderOnlyOtherBytes", mouse, 0x12, payload(13, {{0, 0xFC}, {12, 0xFF}}), Outcome::notHeld},
        // Mouse contact: touching when its byte 7 is 0x10 or more.
        {"MouseContactBelowTouch", mouse, 0x12, payload(21, {{20, 0x0F}}), Outcome::notHeld},
        {"MouseContactTouching", mouse, 0x12, payload(21, {{20, 0x10}}), Outcome::held},
        {"MouseFifteenContacts", mouse, 0x12, fullMouse(), Outcome::notHeld},
        failing("MouseDuplicateId", mouse, 0x12, payload(29, {{18, 0x40}, {26, 0x40}, {27, 0x04}}),
                DecodeCase::duplicateContact),
        {"MouseDistinctIds", mouse, 0x12, payload(29, {{18, 0x40}, {26, 0x40}, {27, 0x01}}), Outcome::notHeld},
        failing("MouseIdIgnoresUpperBitsOfByte6", mouse, 0x12, payload(29, {{19, 0x03}, {27, 0xFF}}),
                DecodeCase::duplicateContact),
        {"MouseIdUsesBothBytes", mouse, 0x12, payload(29, {{18, 0xC0}, {27, 0x03}}), Outcome::notHeld},
        failing("MouseEmpty", mouse, 0x12, {}, DecodeCase::invalidLength),
        failing("MouseEightBytes", mouse, 0x12, payload(8, {{0, 1}}), DecodeCase::invalidLength),
        failing("MouseTwelveBytes", mouse, 0x12, payload(12), DecodeCase::invalidLength),
        failing("MouseFourteenBytes", mouse, 0x12, payload(14), DecodeCase::invalidLength),
        failing("MouseSixteenContacts", mouse, 0x12, payload(141), DecodeCase::invalidLength),
    };
}

class PointerFrameTable : public testing::TestWithParam<FrameCase> {};

void expectOutcome(const FrameCase& c, const std::optional<PointerFrame>& frame) {
    switch (c.outcome) {
    case Outcome::noFrame: EXPECT_FALSE(frame.has_value()); break;
    case Outcome::held:
    case Outcome::notHeld:
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->held(), c.outcome == Outcome::held);
        EXPECT_EQ(frame->device(), c.device);
        EXPECT_EQ(frame->payload().data(), c.bytes.data()) << "a frame views the payload it was checked on";
        EXPECT_EQ(frame->payload().size(), c.bytes.size());
        break;
    case Outcome::fails: FAIL() << "no error, expected " << static_cast<int>(c.error);
    }
}

std::optional<PointerFrame> checkCase(const FrameCase& c, bool rulesAlone) {
    if (!rulesAlone) return PointerFrame::check(c.device, c.reportId, c.bytes);
    return c.device == mouse ? PointerFrame::mouse(c.bytes) : PointerFrame::trackpad(c.bytes);
}

// `check` gives the case's outcome; where the report ID is the device's own, the device's
// rules alone give the same outcome.
TEST_P(PointerFrameTable, GivesTheExpectedOutcome) {
    const FrameCase& c = GetParam();
    const bool ownReport = c.reportId == multitouchReportId(c.device);
    for (bool rulesAlone : {false, true}) {
        if (rulesAlone && !ownReport) continue;
        SCOPED_TRACE(rulesAlone ? "device rules" : "check");
        try {
            expectOutcome(c, checkCase(c, rulesAlone));
        } catch (const InputDecodeError& error) {
            ASSERT_EQ(c.outcome, Outcome::fails) << error.description();
            EXPECT_EQ(error.which(), c.error) << error.description();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Reports, PointerFrameTable, testing::ValuesIn(frameCases()),
                         [](const testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

TEST(PointerFrame, DeviceRawValuesNamesAndReportIds) {
    EXPECT_EQ(pointerDeviceFromRaw(2), PointerDevice::trackpad);
    EXPECT_EQ(pointerDeviceFromRaw(3), PointerDevice::mouse);
    for (int raw : {0, 1, 4, 18, 49, 255}) EXPECT_EQ(pointerDeviceFromRaw(static_cast<std::uint8_t>(raw)), std::nullopt);
    EXPECT_STREQ(pointerDeviceName(PointerDevice::trackpad), "trackpad");
    EXPECT_STREQ(pointerDeviceName(PointerDevice::mouse), "mouse");
    EXPECT_EQ(multitouchReportId(PointerDevice::trackpad), 0x31);
    EXPECT_EQ(multitouchReportId(PointerDevice::mouse), 0x12);
}

TEST(PointerFrame, DecodeErrorCarriesCaseAndText) {
    const std::pair<DecodeCase, const char*> cases[] = {
        {DecodeCase::unsupportedReport, "unsupported report"},
        {DecodeCase::invalidLength, "invalid length"},
        {DecodeCase::duplicateContact, "duplicate contact"},
    };
    for (const auto& [which, text] : cases) {
        const InputDecodeError error(which);
        EXPECT_EQ(error.which(), which);
        EXPECT_EQ(error.description(), text);
    }
}

// The length rule alone, over every length a report line can carry and beyond.
TEST(PointerFrame, MultitouchLengthAcceptsExactlyTheListedLengths) {
    const std::set<std::size_t> trackpadLengths{3, 12, 21, 30, 39, 48, 57, 66, 75, 84, 93, 102, 111, 120, 129, 138};
    const std::set<std::size_t> mouseLengths{7,  13, 21, 29,  37,  45,  53,  61, 69,
                                             77, 85, 93, 101, 109, 117, 125, 133};
    for (std::size_t length = 0; length <= 300; ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(multitouchLengthFits(PointerDevice::trackpad, length), trackpadLengths.contains(length));
        EXPECT_EQ(multitouchLengthFits(PointerDevice::mouse, length), mouseLengths.contains(length));
    }
}

// What a trace shows of a report that passed its checks. The payloads are the bridge
// simulator's, as its gestures send them and as the shipped recordings hold them, with a few
// made here for the edges of each field.
struct DescribeCase {
    std::string name;
    PointerDevice device;
    std::uint8_t reportId;
    std::string hex;
    std::string text;
};

void PrintTo(const DescribeCase& c, std::ostream* os) { *os << c.name; }

std::vector<DescribeCase> describeCases() {
    // Fifteen contacts at the surface's far edges: x -4096, y 4095 (touching by pressure
    // alone) or y -1 (lifted, the word's unused top bits all set).
    std::string edges = "000000", edgesText = "button up";
    for (int id = 0; id < 15; ++id) {
        const char digit = "0123456789abcde"[id];
        edges += id % 2 ? std::string("00f0ff01" "00000001" "0") + digit : std::string("00f0ffff" "00000000" "0") + digit;
        edgesText += ", contact " + std::to_string(id) + (id % 2 ? " at (-4096, 4095) touching" : " at (-4096, -1) lifted");
    }
    return {
        // finger: the first report holds nothing, then one finger glides and lifts.
        {"TrackpadNothing", trackpad, 0x31, "000000", "button up, no contacts"},
        {"TrackpadFingerDown", trackpad, 0x31, "000100241ab5033028204011", "button up, contact 1 at (-1500, -600) touching"},
        {"TrackpadFingerLifted", trackpad, 0x31, "006f007c9cda030000000031", "button up, contact 1 at (-900, -300) lifted"},
        // scroll: two fingers, crossing the centre line.
        {"TrackpadTwoFingers", trackpad, 0x31, "000100709e70003028204012908170003028204013",
         "button up, contact 2 at (-400, 900) touching, contact 3 at (400, 900) touching"},
        {"TrackpadTwoFingersAboveCentre", trackpad, 0x31, "00530070beff03302820402290a1ff033028204023",
         "button up, contact 2 at (-400, -3) touching, contact 3 at (400, -3) touching"},
        // click: the surface pressed down under a resting finger.
        {"TrackpadClick", trackpad, 0x31, "010d00" "00000000" "30286040" "24", "button down, contact 4 at (0, 0) touching"},
        {"TrackpadFifteenContactsAtTheEdges", trackpad, 0x31, edges, edgesText},
        // mouse, mouse-click: the plain report; its motion is not a field the rules read.
        {"MouseStill", mouse, 0x12, "00000000000000", "buttons none"},
        {"MouseMoving", mouse, 0x12, "000100e4ff0000", "buttons none"},
        {"MousePrimaryButton", mouse, 0x12, "01000000000000", "button 1"},
        {"MouseSecondaryButton", mouse, 0x12, "02000000000000", "button 2"},
        {"MouseBothButtons", mouse, 0x12, "ff000000000000", "buttons 1 and 2"},
        // mouse-swipe: the touch form, a finger on the mouse's surface.
        {"MouseTouchNothing", mouse, 0x12, "00000000000000000000000000", "buttons none, no contacts"},
        {"MouseTouchFinger", mouse, 0x12, "00000000000100000000000000" "3075" "50c3" "18" "60" "01" "40",
         "buttons none, contact 5 touching"},
        {"MouseTouchLifted", mouse, 0x12, "00000000003b00000000000000" "3075" "983a" "00" "40" "01" "00",
         "buttons none, contact 5 lifted"},
        // Identifier 15 (low bits in byte 5, high bits in byte 6) just touching, 0 just not.
        {"MouseTouchIdentifierBits", mouse, 0x12, "02000000000000000000000000" "0000000000" "c0" "ff" "10" "0000000000" "3f" "fc" "0f",
         "button 2, contact 15 touching, contact 0 lifted"},
        // A report without a frame has nothing to show.
        {"TrackpadNoFrame", trackpad, 0x90, "0102", ""},
        {"MouseNoFrame", mouse, 0x90, "", ""},
    };
}

class PointerFrameDescribe : public testing::TestWithParam<DescribeCase> {};

TEST_P(PointerFrameDescribe, ShowsWhatTheReportCarries) {
    const DescribeCase& c = GetParam();
    const auto bytes = hexBytes(c.hex);
    ASSERT_TRUE(bytes) << c.hex;
    // Only reports that pass their checks are described.
    ASSERT_NO_THROW(PointerFrame::check(c.device, c.reportId, *bytes));
    EXPECT_EQ(PointerFrame::describe(c.device, c.reportId, *bytes), c.text);
}

INSTANTIATE_TEST_SUITE_P(Reports, PointerFrameDescribe, testing::ValuesIn(describeCases()),
                         [](const testing::TestParamInfo<DescribeCase>& info) { return info.param.name; });

} // namespace
} // namespace corvane
