// The trace's statistics window against a rate no bridge reaches: it holds a bounded number of
// latenesses, and its line says when its percentiles are of a sample.
#include "CorvaneInputCLI/diagnosis/Trace.h"
#include "support/TemporaryDirectory.h"
#include "support/TemporaryStateDirectory.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace corvane;
using corvane::testing::TemporaryDirectory;
using Outcome = LineVerdict::Outcome;

namespace {

// The "stats trackpad" line of a trace fed `reports` trackpad reports in one window, the n-th
// `n` µs late.
std::string trackpadStats(std::uint32_t reports) {
    TemporaryDirectory dir("corvane-trace-window");
    const std::string path = dir.path() + "/trace";
    {
        Trace trace(path, 0);
        trace.started("/dev/console", 0);
        const std::uint8_t payload[] = {0};
        for (std::uint32_t n = 0; n < reports; ++n) {
            LineVerdict verdict{.outcome = Outcome::checked};
            verdict.record = InputStreamRecord::report(1, n, 0, 2, 0x90, payload);
            verdict.stream = LineVerdict::Stream{.token = 1, .clockOffset = 0};
            trace.line("EVT input", verdict, n);
        }
        trace.summary(reports);
    }
    std::istringstream lines(corvane::testing::readText(path));
    for (std::string line; std::getline(lines, line);)
        if (line.find(" stats trackpad: ") != std::string::npos) return line;
    return {};
}

TEST(TraceWindow, PercentilesOfEveryReportUpToTheBound) {
    const std::string stats = trackpadStats(1000);
    EXPECT_NE(stats.find("max 0.999 ms"), std::string::npos) << stats;
    EXPECT_EQ(stats.find("percentiles of 1 report in"), std::string::npos) << stats;
}

TEST(TraceWindow, PastTheBoundASampleWithTheExactMaximum) {
    const std::string stats = trackpadStats(200'000);
    EXPECT_NE(stats.find("max 199.999 ms"), std::string::npos) << stats;
    EXPECT_NE(stats.find("(percentiles of 1 report in 4)"), std::string::npos) << stats;
    // Half the reports are at most 100 ms late: the sample's middle says so, within its step.
    EXPECT_NE(stats.find("p50 99.99"), std::string::npos) << stats;
}

} // namespace
