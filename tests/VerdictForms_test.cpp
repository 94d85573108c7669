// The lateness the trace shows, for every bridge time a record may carry.
#include "CorvaneInputCLI/diagnosis/VerdictForms.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

namespace {

using corvane::verdictForms::lateness;

// `late` is `now` minus the sum of `time` and `offset`, negative when the record came early: 6250
// - (1000 + 5000) = 250.
struct LatenessCase {
    const char* name;
    std::uint64_t time;
    std::int64_t offset;
    std::uint64_t now;
    std::int64_t late;
};

constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();

class Lateness : public ::testing::TestWithParam<LatenessCase> {};

TEST_P(Lateness, IsArrivalMinusTheMappedTimeWithoutOverflow) {
    const LatenessCase& c = GetParam();
    EXPECT_EQ(lateness(c.time, c.offset, c.now), c.late);
}

// The large cases cancel out or saturate. 2^63 plus (-2^63 + 1000) maps to 1000, so arrival at
// 1250 is 250 late. `top` plus `least` is exactly `most`, giving 100 - most. The last two
// differences do not fit in 64 signed bits and are held at `least` and `most`. The names become
// part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    VerdictForms, Lateness,
    ::testing::Values(LatenessCase{"Ordinary", 1'000, 5'000, 6'250, 250},
                      LatenessCase{"Early", 1'000, 5'000, 5'990, -10},
                      // A bridge clock past 2^63, mapped back to the host's by a negative offset.
                      LatenessCase{"BridgeTimeAtTwoToThe63", std::uint64_t{1} << 63, least + 1'000, 1'250, 250},
                      LatenessCase{"BridgeTimeAtItsTop", top, least, 100, 100 - most},
                      LatenessCase{"FarEarlierThanTheRange", top, 0, 0, least},
                      LatenessCase{"FarLaterThanTheRange", 0, least, top, most}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
