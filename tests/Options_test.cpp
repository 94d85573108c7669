// Parsing the command line: argument lists in, the options or the error's text out.
#include "CorvaneInputCLI/options/Options.h"
#include "CorvaneInputCLI/process/RuntimeError.h"
#include "CorvaneInput/coordination/HelperStatus.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace corvane {

void PrintTo(const Options& options, std::ostream* out) {
    const auto text = [](const auto& value) {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<std::string>>)
            return value ? "\"" + *value + "\"" : std::string("none");
        else
            return value ? std::to_string(*value) : std::string("none");
    };
    *out << "{mode " << static_cast<int>(options.mode) << ", dryRun " << options.dryRun << ", port "
         << text(options.port) << ", pair " << text(options.pair) << ", trace " << options.trace << ", traceFile "
         << text(options.traceFile) << ", traceLimit " << text(options.traceLimit) << ", record "
         << text(options.record) << ", recordLimit " << text(options.recordLimit) << ", analyze "
         << text(options.analyze) << ", html " << text(options.html) << "}";
}

} // namespace corvane

namespace {

using corvane::Options;
using Mode = Options::Mode;

std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) text += (text.empty() ? "" : " ") + argument;
    return text;
}

struct Parsed {
    std::vector<std::string> arguments;
    Options options;
};
void PrintTo(const Parsed& c, std::ostream* out) { *out << joined(c.arguments); }

class ParsesInto : public ::testing::TestWithParam<Parsed> {};

TEST_P(ParsesInto, TheOptionsAsked) {
    const Parsed& c = GetParam();
    Options options;
    ASSERT_NO_THROW(options = corvane::parseOptions(c.arguments)) << joined(c.arguments);
    EXPECT_EQ(options, c.options) << joined(c.arguments);
}

Options foreground(std::string port) { return Options{.port = std::move(port)}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ParsesInto,
    ::testing::Values(
        // The path after --port is taken whatever it looks like, and a later one wins.
        Parsed{{"--port", "--dry-run"}, foreground("--dry-run")},
        Parsed{{"--native-trackpad", "--port", "/dev/a", "--port", "/dev/b", "--dry-run"},
               Options{.dryRun = true, .port = "/dev/b"}},
        Parsed{{"--pair", "mouse", "--port", "/dev/a", "--pair", "keyboard"},
               Options{.port = "/dev/a", .pair = "keyboard"}},
        Parsed{{"--service"}, Options{.mode = Mode::service}},
        Parsed{{"--service", "--port", "/dev/a", "--dry-run"}, Options{.mode = Mode::service, .dryRun = true, .port = "/dev/a"}},
        // The trace's file is optional and never an option's name; a later --trace drops it.
        Parsed{{"--trace", "--port", "/dev/a"}, Options{.port = "/dev/a", .trace = true}},
        Parsed{{"--port", "/dev/a", "--trace", "t", "--trace-limit", "0"},
               Options{.port = "/dev/a", .trace = true, .traceFile = "t", .traceLimit = 0}},
        Parsed{{"--trace", "t", "--port", "/dev/a", "--trace"}, Options{.port = "/dev/a", .trace = true}},
        // Sizes are decimal megabytes of up to nine digits, the limit before or after its file.
        Parsed{{"--port", "/dev/a", "--record-limit", "999999999", "--record", "r"},
               Options{.port = "/dev/a", .record = "r", .recordLimit = 999'999'999'000'000}},
        Parsed{{"--analyze", "rec", "--dry-run", "--trace", "--html", "out.html"},
               Options{.mode = Mode::analyze, .dryRun = true, .trace = true, .analyze = "rec", .html = "out.html"}},
        // These end parsing: nothing after them is looked at, and no combination is judged.
        Parsed{{"-h"}, Options{.mode = Mode::help}},
        Parsed{{"--help", "--bogus"}, Options{.mode = Mode::help}},
        Parsed{{"--dry-run", "--service", "--pair", "mouse", "--help"}, Options{.mode = Mode::help}},
        Parsed{{"--version", "--bogus"}, Options{.mode = Mode::version}},
        Parsed{{"--dry-run", "--list-bridges"}, Options{.mode = Mode::listBridges}},
        // First, the inspection takes the whole list and judges it itself.
        Parsed{{"--driver-status", "--dry-run"}, Options{.mode = Mode::inspect}},
        Parsed{{"--inspect"}, Options{.mode = Mode::inspect}}));

struct Refused {
    std::vector<std::string> arguments;
    std::string error;
};
void PrintTo(const Refused& c, std::ostream* out) { *out << joined(c.arguments); }

class RefusesWith : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusesWith, TheFirstMistakesText) {
    const Refused& c = GetParam();
    try {
        const Options options = corvane::parseOptions(c.arguments);
        ADD_FAILURE() << joined(c.arguments) << ": parsed, expected \"" << c.error << "\"; got "
                      << ::testing::PrintToString(options);
    } catch (const corvane::RuntimeError& error) {
        EXPECT_EQ(error.description(), c.error) << joined(c.arguments);
        EXPECT_EQ(error.state(), corvane::HelperStatus::State::searching) << joined(c.arguments);
    }
}

const std::string specifyPort = "Specify --port; use --help for usage.";
const std::string unknown = "Unknown argument. Use --help.";
const std::string analyzeAlone = "--analyze reads a recording; it takes no --port, --service, --pair or --record.";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusesWith,
    ::testing::Values(
        Refused{{"--dry-run"}, specifyPort},
        // Arguments are taken in order: a mistake before an option that ends parsing wins.
        Refused{{"--bogus", "--version"}, unknown},
        Refused{{"--bogus", "--list-bridges"}, unknown},
        // The listing takes nothing after it, and says what it was given.
        Refused{{"--list-bridges", "--pair"}, "--list-bridges takes nothing after it, not \"--pair\"; use --help."},
        Refused{{"--list-bridges", "extra", "--help"},
                "--list-bridges takes nothing after it, not \"extra\"; use --help."},
        Refused{{"--pair", "joystick", "--help"}, "Unknown pairing kind."},
        // Exact matches only.
        Refused{{"--port=/dev/null"}, unknown},
        Refused{{"--HELP"}, unknown},
        // The inspection is recognised first only, and --mouse only within it.
        Refused{{"--dry-run", "--driver-status"}, unknown},
        Refused{{"--port", "/dev/a", "--inspect", "neutral"}, unknown},
        Refused{{"--mouse"}, unknown},
        Refused{{"--port"}, "--port needs a path."},
        Refused{{"--pair"}, "--pair needs a device kind."},
        Refused{{"--pair", "Trackpad"}, "Unknown pairing kind."},
        Refused{{"--analyze"}, "--analyze needs a recording."},
        Refused{{"--analyze", "rec", "--html"}, "--html needs a file."},
        Refused{{"--port", "/dev/a", "--record"}, "--record needs a file."},
        // An argument starting with "-" after --trace is the next option.
        Refused{{"--port", "/dev/a", "--trace", "-x"}, unknown},
        // "-" is no file for a trace or a recording.
        Refused{{"--port", "/dev/a", "--record", "-"},
                "--record takes a file, and \"-\" is none; give a path such as /dev/stdout."},
        Refused{{"--port", "/dev/a", "--trace", "-"},
                "--trace takes a file, and \"-\" is none; give a path such as /dev/stdout."},
        Refused{{"--port", "/dev/a", "--record-limit", "ten"}, "--record-limit needs a size in MB (0 for no limit)."},
        Refused{{"--port", "/dev/a", "--trace-limit", "5mb"}, "--trace-limit needs a size in MB (0 for no limit)."},
        Refused{{"--port", "/dev/a", "--trace-limit", "1000000000"}, "--trace-limit needs a size in MB (0 for no limit)."},
        Refused{{"--port", "/dev/a", "--record-limit"}, "--record-limit needs a size in MB (0 for no limit)."},
        Refused{{"--analyze", "rec", "--port", "/dev/a"}, analyzeAlone},
        Refused{{"--analyze", "rec", "--service"}, analyzeAlone},
        Refused{{"--analyze", "rec", "--pair", "mouse"}, analyzeAlone},
        Refused{{"--record", "r", "--analyze", "rec"}, analyzeAlone},
        Refused{{"--port", "/dev/a", "--html", "out.html"}, "--html draws an analysis; use it with --analyze."},
        // The combinations are judged in one order after the last argument.
        Refused{{"--html", "out.html", "--service", "--pair", "mouse"}, "--html draws an analysis; use it with --analyze."},
        Refused{{"--service", "--pair", "mouse", "--record-limit", "5"}, "--service does not pair; use the setup app."},
        Refused{{"--record-limit", "5"}, specifyPort},
        // A limit without the file it bounds is a mistake.
        Refused{{"--port", "/dev/a", "--record-limit", "5"}, "--record-limit needs --record FILE."},
        Refused{{"--port", "/dev/a", "--trace", "--trace-limit", "5"}, "--trace-limit needs --trace FILE."},
        Refused{{"--service", "--record", "r", "--trace", "--trace-limit", "5"}, "--trace-limit needs --trace FILE."}));

} // namespace
