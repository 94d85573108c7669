// The command line: every way of calling the helper that ends before a mode runs for long, as
// printed; what the parser makes of an argument list is in Options_test.
#include "CorvaneInput/base/Version.h"
#include "CorvaneInputCLI/output/StandardStreams.h"
#include "CorvaneInputCLI/process/ExecutableIdentity.h"
#include "CorvaneInputCLI/options/Launch.h"
#include "support/CapturedOutput.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using corvane::testing::CapturedOutput;

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// The pointers in argv refer to the strings inside the vector, so the program name has to be
// inserted before they are gathered: inserting can move the strings. The closing null is not
// counted: for --help, argc is 2 and argv holds three entries.
Outcome launchWith(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "CorvaneInput");
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    CapturedOutput output;
    int status = corvane::launch(static_cast<int>(arguments.size()), argv.data());
    return {status, output.out(), output.err()};
}

// Also serves as a marker: a case whose expected output equals this text is compared with only the
// start of what was printed.
const std::string usage =
    "Usage: CorvaneInput --port /dev/cu.usbmodem... [--dry-run] [--pair keyboard|trackpad|mouse]\n"
    "       CorvaneInput --service [--port PATH] [--dry-run]\n"
    "Forwards the bridge's Magic Trackpad and Magic Mouse reports to the Corvane driver. macOS's own drivers move "
    "the pointer and recognize gestures; this needs no privacy permission.\n"
    "--service keeps running: it finds the bridge by itself and reconnects after the bridge, the Mac or the driver "
    "restarts.\n"
    "--dry-run checks the bridge's reports and sends nothing to the driver.\n"
    "       CorvaneInput --driver-status          what the installed driver has done, as JSON\n"
    "       CorvaneInput --inspect neutral|watchdog [--mouse]\n"
    "--inspect checks the installed driver and exits 0 only if it behaved. neutral sends one frame with nothing "
    "down. watchdog rests a finger for a second and never lifts it; the driver must release it itself. Stop the "
    "background helper first.\n";

struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
};

class CommandLine : public ::testing::TestWithParam<Case> {
protected:
    // A socket inherited from the environment could lead to a running driver, and the cases that
    // expect none would then fail.
    void SetUp() override { unsetenv("CORVANE_IOKIT_SOCKET"); }
};

// If the help were shorter than the usage text, substr would return what there is and the
// comparison would fail without throwing.
TEST_P(CommandLine, PrintsExactlyWhatItShould) {
    const Case& c = GetParam();
    Outcome outcome = launchWith(c.arguments);
    EXPECT_EQ(outcome.status, c.status);
    // The help goes on after the usage text; the end-to-end tests read the rest.
    EXPECT_EQ(c.out == usage ? outcome.out.substr(0, usage.size()) : outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
}

const std::string version = corvane::versionLine("CorvaneInput") + "\n";

// On Linux the driver is reached through CORVANE_IOKIT_SOCKET, and a missing driver says so.
#ifdef __linux__
const std::string noSocket = "CorvaneInput: CORVANE_IOKIT_SOCKET is not set, so no driver or bridge can be found.\n";
#else
const std::string noSocket;
#endif
const std::string notFound =
    noSocket +
    "CorvaneInput: The Corvane driver is not installed, not active, or older than this helper (no "
    "CorvaneInputControl)\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        Case{{}, 1, "", "CorvaneInput: Specify --port; use --help for usage.\n"},
        Case{{"-h"}, 0, usage, ""},
        Case{{"--help"}, 0, usage, ""},
        Case{{"--dry-run", "--help"}, 0, usage, ""},
        Case{{"--help", "--bogus"}, 0, usage, ""},
        Case{{"--bogus", "--help"}, 1, "", "CorvaneInput: Unknown argument. Use --help.\n"},
        Case{{"--version"}, 0, version, ""},
        Case{{"--version", "--bogus"}, 0, version, ""},
        Case{{"--service", "--pair", "mouse"}, 1, "", "CorvaneInput: --service does not pair; use the setup app.\n"},
        Case{{"--driver-status", "--dry-run"}, 1, "", "CorvaneInput: Use --inspect neutral|watchdog [--mouse].\n"},
        Case{{"--driver-status"}, 1, "", notFound},
        Case{{"--inspect", "neutral"}, 1, "", notFound},
        // The listing is an error when it finds nothing.
        Case{{"--list-bridges"}, 1, "", noSocket + "CorvaneInput: No bridge is connected to this Mac.\n"},
        // Refused as any other usage error, before anything is looked for.
        Case{{"--list-bridges", "--port"}, 1, "",
             "CorvaneInput: --list-bridges takes nothing after it, not \"--port\"; use --help.\n"},
        // The path after --port is taken whatever it looks like: "--dry-run" is a path here, so
        // this is no dry run and the missing driver is what stops it.
        Case{{"--port", "--dry-run"}, 1, "",
             noSocket +
                 "CorvaneInput: The Corvane driver is not installed, not active, or older than this helper (no "
                 "CorvaneVirtualTrackpad)\n"},
        Case{{"--native-trackpad", "--port", "/nonexistent/a", "--port", "/nonexistent/b", "--dry-run"}, 1, "",
             "CorvaneInput: Cannot open console: No such file or directory\n"},
        // A trace and a recording: their files are opened before any run, the trace's file is
        // optional and never an option's name.
        Case{{"--port", "/nonexistent/a", "--dry-run", "--record", "/nonexistent-dir/rec"}, 1, "",
             "CorvaneInput: Cannot write the recording /nonexistent-dir/rec: No such file or directory\n"},
        Case{{"--service", "--trace", "/nonexistent-dir/trace"}, 1, "",
             "CorvaneInput: Cannot write the trace /nonexistent-dir/trace: No such file or directory\n"},
        Case{{"--trace", "--port", "/nonexistent/a", "--dry-run"}, 1, "",
             "CorvaneInput: Cannot open console: No such file or directory\n"}));

// The limit leaves room for the line feed: 600 bytes go in and 511 come out, 510 of text and the
// line feed. The second message is short and stays whole; its flag sends it to the error stream,
// and the first check shows that none of it reached the output stream.
TEST(Diagnostic, CutsLongMessagesAt510BytesPlusLineFeed) {
    CapturedOutput output;
    corvane::diagnostic(std::string(600, 'x'));
    corvane::diagnostic("to stderr", true);
    EXPECT_EQ(output.out(), std::string(510, 'x') + "\n");
    EXPECT_EQ(output.err(), "to stderr\n");
}

// The flags belong to the open file, not to the process, so a non-blocking flag left behind would
// also affect whoever shares the stream.
TEST(Launch, RestoresTheStreamsFlagsOnEveryWayOut) {
    CapturedOutput output;
    // Read once the capture is in place, so the values before and after describe the same streams.
    const int outBefore = fcntl(STDOUT_FILENO, F_GETFL);
    const int errBefore = fcntl(STDERR_FILENO, F_GETFL);
    // With the flag already set, a launch that sets it and leaves it behind would go unnoticed.
    ASSERT_EQ(outBefore & O_NONBLOCK, 0);
    // One way out that succeeds and one that fails. The first element spells out its type because
    // the list's type is deduced from it; the loop copies each vector so that the program name can
    // be put in front.
    for (std::vector<std::string> arguments : {std::vector<std::string>{"--help"}, {"--bogus"}}) {
        arguments.insert(arguments.begin(), "CorvaneInput");
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        corvane::launch(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(fcntl(STDOUT_FILENO, F_GETFL), outBefore);
        EXPECT_EQ(fcntl(STDERR_FILENO, F_GETFL), errBefore);
    }
}

// Asks only for values other than zero, since the inode and size of the test binary can change
// with each build.
TEST(ExecutableIdentity, NamesTheRunningTestBinary) {
    auto identity = corvane::executableIdentity();
    // Has to stop the test when there is no identity, because the next lines read the optional's
    // content.
    ASSERT_TRUE(identity.has_value());
    EXPECT_NE((*identity)[1], 0u);  // inode
    EXPECT_GT((*identity)[3], 0u);  // size
}

} // namespace
