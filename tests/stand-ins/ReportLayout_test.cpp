// The stand-ins' reading of the trackpad and mouse reports, case by case from the layouts.
#include "ReportLayout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace corvane::layout;

namespace {

// A payload of `size` zero bytes with the given (offset, value) pairs set.
std::vector<std::uint8_t> payload(std::size_t size, std::initializer_list<std::pair<std::size_t, std::uint8_t>> set = {}) {
    std::vector<std::uint8_t> bytes(size, 0);
    for (const auto& [at, value] : set) bytes.at(at) = value;
    return bytes;
}

// Trackpad contacts start at offset 3 and take 9 bytes; the identifier is in their byte 8.
std::vector<std::uint8_t> trackpadWithIds(std::initializer_list<std::uint8_t> idBytes) {
    auto bytes = payload(3 + 9 * idBytes.size());
    std::size_t at = 3 + 8;
    for (const std::uint8_t id : idBytes) {
        bytes[at] = id;
        at += 9;
    }
    return bytes;
}

// Mouse contacts start at offset 13 and take 8 bytes; the identifier is in their bytes 5 and 6.
std::vector<std::uint8_t> mouseWithIds(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> idBytes) {
    auto bytes = payload(13 + 8 * idBytes.size());
    std::size_t at = 13;
    for (const auto& [five, six] : idBytes) {
        bytes[at + 5] = five;
        bytes[at + 6] = six;
        at += 8;
    }
    return bytes;
}

struct Case {
    std::string name;
    Device device;
    std::vector<std::uint8_t> bytes;
    std::optional<Fault> fault;
    bool held = false;
    std::size_t contacts = 0;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<std::uint8_t> fifteenTrackpadContacts() {
    auto bytes = payload(138);
    for (std::size_t n = 0; n < 15; ++n) bytes[3 + 9 * n + 8] = static_cast<std::uint8_t>(n);
    return bytes;
}

std::vector<std::uint8_t> fifteenMouseContacts() {
    auto bytes = payload(133);
    for (unsigned n = 0; n < 15; ++n) {
        bytes[13 + 8 * n + 5] = static_cast<std::uint8_t>((n & 0x03) << 6);
        bytes[13 + 8 * n + 6] = static_cast<std::uint8_t>(n >> 2);
    }
    return bytes;
}

const Case cases[] = {
    // The trackpad: a 3-byte header, then 9-byte contacts.
    {"TrackpadButtonIsBitZero", Device::trackpad, payload(3, {{0, 0x01}}), {}, true, 0},
    {"TrackpadOtherHeaderBitsHoldNothing", Device::trackpad, payload(3, {{0, 0xFE}, {1, 0xFF}, {2, 0xFF}}), {}, false, 0},
    {"TrackpadContactUp", Device::trackpad, payload(12, {{3, 0xFF}, {4, 0xFF}, {5, 0xFF}, {6, 0xFF}, {11, 0xF2}}), {}, false, 1},
    {"TrackpadContactByte4Touches", Device::trackpad, payload(12, {{7, 0x01}}), {}, true, 1},
    {"TrackpadContactByte5Touches", Device::trackpad, payload(12, {{8, 0x80}}), {}, true, 1},
    {"TrackpadContactByte6Touches", Device::trackpad, payload(12, {{9, 0x01}}), {}, true, 1},
    {"TrackpadContactByte7Touches", Device::trackpad, payload(12, {{10, 0x01}}), {}, true, 1},
    {"TrackpadSecondContactTouches", Device::trackpad, payload(21, {{11, 0x01}, {19, 0x01}}), {}, true, 2},
    {"TrackpadIdIsTheLowNibble", Device::trackpad, trackpadWithIds({0x13, 0x03}), Fault::repeatedContact},
    {"TrackpadDistinctIds", Device::trackpad, trackpadWithIds({0x13, 0x04}), {}, false, 2},
    {"TrackpadRepeatAfterOthers", Device::trackpad, trackpadWithIds({0x01, 0x02, 0x0F, 0x31}), Fault::repeatedContact},
    {"TrackpadFifteenContacts", Device::trackpad, fifteenTrackpadContacts(), {}, false, 15},
    {"TrackpadEmpty", Device::trackpad, payload(0), Fault::badLength},
    {"TrackpadShortHeader", Device::trackpad, payload(2), Fault::badLength},
    {"TrackpadPartContact", Device::trackpad, payload(4), Fault::badLength},
    {"TrackpadEightByteContact", Device::trackpad, payload(11), Fault::badLength},
    {"TrackpadTenByteContact", Device::trackpad, payload(13), Fault::badLength},
    {"TrackpadMousePlainLength", Device::trackpad, payload(7), Fault::badLength},
    {"TrackpadOneBytePastFifteen", Device::trackpad, payload(139), Fault::badLength},
    {"TrackpadSixteenContacts", Device::trackpad, payload(147), Fault::badLength},
    // The mouse: a plain 7-byte report, or a 13-byte header and 8-byte contacts.
    {"MousePlainLeftButton", Device::mouse, payload(7, {{0, 0x01}}), {}, true, 0},
    {"MousePlainRightButton", Device::mouse, payload(7, {{0, 0x02}}), {}, true, 0},
    {"MousePlainOtherBitsHoldNothing", Device::mouse, payload(7, {{0, 0xFC}, {1, 0xFF}, {6, 0xFF}}), {}, false, 0},
    {"MouseHeaderOnlyButton", Device::mouse, payload(13, {{0, 0x02}}), {}, true, 0},
    {"MouseHeaderOnlyNothing", Device::mouse, payload(13, {{0, 0x04}, {12, 0xFF}}), {}, false, 0},
    {"MouseContactBelowTouch", Device::mouse, payload(21, {{13, 0xFF}, {17, 0xFF}, {20, 0x0F}}), {}, false, 1},
    {"MouseContactTouches", Device::mouse, payload(21, {{20, 0x10}}), {}, true, 1},
    {"MouseIdsOneAndOne", Device::mouse, mouseWithIds({{0x40, 0x00}, {0x40, 0x04}}), Fault::repeatedContact},
    {"MouseIdsOneAndFive", Device::mouse, mouseWithIds({{0x40, 0x00}, {0x40, 0x01}}), {}, false, 2},
    {"MouseIdIgnoresLowBitsOfByte5", Device::mouse, mouseWithIds({{0xC0, 0x03}, {0xFF, 0x03}}), Fault::repeatedContact},
    {"MouseIdIgnoresHighBitsOfByte6", Device::mouse, mouseWithIds({{0x40, 0x00}, {0x40, 0xFC}}), Fault::repeatedContact},
    {"MouseFifteenContacts", Device::mouse, fifteenMouseContacts(), {}, false, 15},
    {"MouseEmpty", Device::mouse, payload(0), Fault::badLength},
    {"MouseEight", Device::mouse, payload(8), Fault::badLength},
    {"MouseTwelve", Device::mouse, payload(12), Fault::badLength},
    {"MouseFourteen", Device::mouse, payload(14), Fault::badLength},
    {"MouseTrackpadContactLength", Device::mouse, payload(22), Fault::badLength},
    {"MouseSixteenContacts", Device::mouse, payload(141), Fault::badLength},
};

class ReportLayoutCase : public ::testing::TestWithParam<Case> {};

TEST_P(ReportLayoutCase, ReadsAsTheLayoutSays) {
    const Case& c = GetParam();
    const Reading reading = read(c.device, c.bytes);
    ASSERT_EQ(reading.fault, c.fault) << (reading.fault ? faultText(*reading.fault) : "no fault");
    EXPECT_EQ(lengthFits(c.device, c.bytes.size()), c.fault != Fault::badLength);
    if (c.fault) return;
    EXPECT_EQ(reading.held, c.held);
    EXPECT_EQ(reading.contacts, c.contacts);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReportLayoutCase, ::testing::ValuesIn(cases),
                         [](const auto& info) { return info.param.name; });

TEST(ReportLayout, KindsAndReportIds) {
    EXPECT_EQ(deviceOfKind(2), Device::trackpad);
    EXPECT_EQ(deviceOfKind(3), Device::mouse);
    for (const std::uint8_t other : {0, 1, 4, 0x31, 255}) EXPECT_EQ(deviceOfKind(other), std::nullopt) << int(other);
    EXPECT_EQ(multitouchReport(Device::trackpad), 0x31);
    EXPECT_EQ(multitouchReport(Device::mouse), 0x12);
}

} // namespace
