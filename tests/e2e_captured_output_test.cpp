// A failure inside a capture of standard output still says why: this executable runs a failing
// test of its own (disabled, so only this run starts it) and reads what GoogleTest printed.
#include "CorvaneInput/platform/Platform.h"
#include "support/CapturedOutput.h"
#include "support/ChildProcess.h"

#include <cstdio>
#include <gtest/gtest.h>

using corvane::testing::CapturedOutput;
using corvane::testing::ChildProcess;

namespace {

TEST(CapturedOutputOnFailure, DISABLED_FailsInsideACapture) {
    CapturedOutput output;
    std::printf("printed by the code under test\n");
    std::fprintf(stderr, "told on its error stream\n");
    EXPECT_EQ(output.outLines().size(), 2u) << "the failure's own message";
}

TEST(CapturedOutputOnFailure, ShowsTheMessageAndWhatWasCaptured) {
    const auto self = corvane::platform::executablePath();
    ASSERT_TRUE(self);
    ChildProcess run(*self, {"--gtest_filter=CapturedOutputOnFailure.DISABLED_FailsInsideACapture",
                             "--gtest_also_run_disabled_tests"});
    // Generous: the bound only catches a run that hangs, on a loaded machine.
    const auto status = run.waitForExit(std::chrono::seconds(60));
    const std::string out = run.text(ChildProcess::Stream::out), err = run.text(ChildProcess::Stream::err);
    ASSERT_EQ(status.code, 1) << out << err;
    const std::string expected[] = {"the failure's own message", "--- captured standard output ---",
                                    "printed by the code under test"};
    std::size_t at = 0;
    for (const std::string& text : expected) {
        at = out.find(text, at);
        ASSERT_NE(at, std::string::npos) << "no \"" << text << "\" in order in:\n" << out;
    }
    EXPECT_NE(err.find("told on its error stream"), std::string::npos) << err;
}

} // namespace
