// The analysis page's time: the parts with the bridge talking, rates over them, axis steps.
#include "CorvaneInputCLI/diagnosis/PageTimeline.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

namespace timeline = corvane::pageTimeline;
using timeline::Span;

struct OutsideCase {
    const char* name;
    Span within;
    std::vector<Span> gaps;
    std::vector<Span> parts;
};

void PrintTo(const OutsideCase& c, std::ostream* out) { *out << c.name; }

class Outside : public ::testing::TestWithParam<OutsideCase> {};

TEST_P(Outside, LeavesWhatNoGapCovers) {
    const OutsideCase& c = GetParam();
    const auto parts = timeline::outside(c.within, c.gaps);
    ASSERT_EQ(parts.size(), c.parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].from, c.parts[i].from) << i;
        EXPECT_EQ(parts[i].to, c.parts[i].to) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    PageTimeline, Outside,
    ::testing::Values(OutsideCase{"NoGap", {0, 1000}, {}, {{0, 1000}}},
                      OutsideCase{"GapsBeforeAndAfter", {1000, 2000}, {{0, 500}, {2000, 3000}}, {{1000, 2000}}},
                      // A stall inside the second: its start is seen at its own time.
                      OutsideCase{"GapInside", {1000, 2000}, {{1200, 1800}}, {{1000, 1200}, {1800, 2000}}},
                      OutsideCase{"GapOverTheStart", {1000, 2000}, {{500, 1300}}, {{1300, 2000}}},
                      OutsideCase{"GapOverTheEnd", {1000, 2000}, {{1700, 2500}}, {{1000, 1700}}},
                      OutsideCase{"TwoGaps", {0, 1000}, {{100, 200}, {500, 600}}, {{0, 100}, {200, 500}, {600, 1000}}},
                      OutsideCase{"AllCovered", {1000, 2000}, {{900, 2100}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PageTimeline, APartialSecondIsRatedOverTheTimeRecorded) {
    // 50 reports in the last 0.529 s of a recording: 94.5 a second, not 50.
    const auto parts = timeline::outside({3'000'000, 3'529'000}, {});
    ASSERT_TRUE(timeline::perSecond(50, timeline::length(parts)));
    EXPECT_NEAR(*timeline::perSecond(50, timeline::length(parts)), 94.5, 0.1);
    // A second with a 0.6 s silence in it: what came, over the 0.4 s the bridge talked.
    const std::vector<Span> silence{{1'200'000, 1'800'000}};
    EXPECT_DOUBLE_EQ(*timeline::perSecond(40, timeline::length(timeline::outside({1'000'000, 2'000'000}, silence))),
                     100.0);
    // Nothing recorded: no rate at all, rather than 0.
    EXPECT_FALSE(timeline::perSecond(0, 0));
}

TEST(PageTimeline, TheAxisTopIsARoundStepAboveThePeak) {
    for (double peak : {0.0, 0.4, 1.0, 9.9, 85.0, 100.0, 103.0, 250.0, 4999.0}) {
        const double top = timeline::top(peak, 5);
        const double step = timeline::step(top, 5);
        EXPECT_GT(top, peak) << peak;
        EXPECT_GE(top, peak * 1.1) << "the peak sits on the frame: " << peak;
        EXPECT_NEAR(top / step, std::round(top / step), 1e-9) << peak;
        EXPECT_LE(top / step, 10) << peak;
        EXPECT_GE(top / step, 2) << peak;
    }
}

} // namespace
