// The service's log against what happens to it from outside: the file moved away while the
// service runs, a bridge that repeats a line without end, a link put at its path.
#include "CorvaneInputCLI/output/StandardStreams.h"
#include "CorvaneInputCLI/service/ServiceLog.h"
#include "support/TemporaryStateDirectory.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace corvane;
using corvane::testing::readText;
using corvane::testing::TemporaryStateDirectory;

namespace {

// A rename leaves an open file open, so a log that only kept its descriptor would go on writing
// into moved.log. The line after the move has to turn up at the old path and nowhere else.
TEST(ServiceLogFaults, AMovedLogIsOpenedAgainByItsPath) {
    TemporaryStateDirectory state;
    const std::string log = state.file("input-helper.log");
    const std::string moved = state.file("moved.log");
    // start() turns standard error into the log, so a copy of the original is kept to put back
    // after stop().
    const int saved = dup(STDERR_FILENO);
    ASSERT_TRUE(serviceLog::start(log, {STDERR_FILENO}, serviceLog::defaultLimit));
    diagnostic("before the move", true);
    ASSERT_EQ(std::rename(log.c_str(), moved.c_str()), 0);
    diagnostic("after the move", true);
    serviceLog::stop();
    dup2(saved, STDERR_FILENO);
    close(saved);

    EXPECT_NE(readText(moved).find("before the move"), std::string::npos) << readText(moved);
    EXPECT_EQ(readText(moved).find("after the move"), std::string::npos) << "the moved file went on growing";
    EXPECT_NE(readText(log).find("after the move"), std::string::npos) << readText(log);
}

// The bridge's own lines fold like retries; the service's own lines that repeat are all kept.
TEST(ServiceLogFaults, ABridgesRepeatedLineFoldsAndTheServicesLinesStay) {
    const std::string firmware = "EVT firmware watchdog fired";
    const std::string own = "Helper stopped; nothing is held.";
    struct Step {
        std::string line;
        std::uint64_t second;
        std::vector<std::string> kept;
    };
    // The first firmware line is shown and the next two are only counted, so the service's line at
    // second 2 brings out "Repeated 2 more times" before itself. The firmware line at 4 starts a
    // new run, and the one at 64, a full minute later, is reported as a count of 1, which is that
    // line itself.
    const Step steps[] = {
        {firmware, 0, {firmware}},
        {firmware, 0, {}},
        {firmware, 1, {}},
        {own, 2, {"Repeated 2 more times: " + firmware, own}},
        {own, 3, {own}},
        {firmware, 4, {firmware}},
        {firmware, 64, {"Repeated 1 more times: " + firmware}},
    };
    // One object takes all the steps, since each answer depends on the lines before it.
    serviceLog::Repeats repeats;
    for (const auto& step : steps)
        EXPECT_EQ(repeats.take(step.line, step.second * 1'000'000), step.kept) << step.line << " at " << step.second;
}

TEST(ServiceLogFaults, ALinkAtTheLogsPathIsNamedAsTheReasonNothingIsLogged) {
    TemporaryStateDirectory state;
    const std::string log = state.file("input-helper.log");
    const std::string target = state.file("elsewhere");
    corvane::testing::writeText(target, "");
    // A log that does not exist yet is no reason; start() can create it.
    EXPECT_EQ(serviceLog::whyNotLogged(log), std::nullopt);
    ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
    EXPECT_EQ(serviceLog::whyNotLogged(log),
              std::optional<std::string>("Nothing is logged: " + log + " is a link, and the log follows none."));
    EXPECT_FALSE(serviceLog::start(log, {STDERR_FILENO}, serviceLog::defaultLimit));
}

} // namespace
