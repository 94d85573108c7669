// The forwarding rules as tables: each file under tests/data/forwarding/ is one run on a fake
// console, on a clock of its own, with recording endpoints. It lists what goes in, each at its
// time, and under each what came out of it, and this test replays the inputs and compares the
// whole transcript with the file.
//
//   # A comment; blank lines are ignored.
//   set dry-run                      before the first input: no virtual devices
//   set no-mouse                     the driver has no virtual mouse
//   set pair trackpad                a pairing asked for on the command line
//     0.010 < EVT input.ready 1 $T 10000 0 => ready
//                                    a console line, read through the console at 0.010 s,
//                                    and what the run's watchers were told of it
//     0.800 ~                        only the loop's turns, up to 0.800 s
//     0.300 typed pair mouse         a command typed on standard input ("quit" ends the run)
//     1.000 end                      the run ends (a file must end the run)
//   > input on $T2                   a command sent to the bridge
//   = trackpad send 000000...        a frame sent to a virtual device; "= mouse reset"
//   ! Invalid input record discarded.     a line printed on standard output; "!!" for error
//   x The bridge stopped answering.  the error that ended the run; its clean-up follows
//
// The outputs under an input are everything that happened from it up to the next input: its own
// handling and the loop's turns in between (every 8 ms from 0, as a live loop turns at least).
// Outputs before the first input are the run's start. The fixed token source draws $T1, $T2, ...
// in order; in an output, $T is the token current when the next input comes. In a console
// line, {600*x} stands for 600 "x" and \xff for one byte; the time and line of an input are
// used as written, and bridge times inside records are the bridge's own microseconds.
// Verdicts: the outcome, the rule that refused or moved the record (as the trace counts it),
// then "reset", "renew" and "time-back" as they apply; "lost overlong" for a line that never
// became one.
#include "CorvaneInputCLI/diagnosis/VerdictForms.h"
#include "CorvaneInputCLI/runtime/Runtime.h"
#include "support/CapturedOutput.h"
#include "support/FakeConsole.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace corvane;
using corvane::testing::CapturedOutput;
using corvane::testing::FakeConsole;

namespace {

constexpr std::uint64_t loopPeriod = 8000;
constexpr std::uint32_t firstToken = 7001;

std::string outcomeName(LineVerdict::Outcome outcome) {
    using Outcome = LineVerdict::Outcome;
    switch (outcome) {
    case Outcome::other: return "other";
    case Outcome::capability: return "capability";
    case Outcome::shown: return "shown";
    case Outcome::link: return "link";
    case Outcome::beforeCapability: return "beforeCapability";
    case Outcome::malformed: return "malformed";
    case Outcome::refused: return "refused";
    case Outcome::ready: return "ready";
    case Outcome::released: return "released";
    case Outcome::invalidReport: return "invalidReport";
    case Outcome::noFrame: return "noFrame";
    case Outcome::waiting: return "waiting";
    case Outcome::forwarded: return "forwarded";
    case Outcome::checked: return "checked";
    }
    return "?";
}

std::string verdictText(const LineVerdict& verdict) {
    std::string text = outcomeName(verdict.outcome);
    if (verdict.stream && verdict.stream->judgement.rule != InputStreamSession::Rule::accepted)
        text += std::string(" ") + verdictForms::of(verdict.stream->judgement.rule).key;
    if (verdict.reset) text += " reset";
    if (verdict.renew) text += " renew";
    if (verdict.timeWentBack) text += " time-back";
    return text;
}

// One input of a file and the outputs the file expects of it.
struct Step {
    enum class Kind { line, wait, typed, end };
    std::size_t number = 0;  // of the file's line
    std::string written;     // the input as written, without its verdict
    std::uint64_t time = 0;
    Kind kind = Kind::wait;
    std::string text;                    // the console line or the typed command
    std::optional<std::string> verdict;  // as written after "=>"
    std::vector<std::string> outputs;
};

struct Scenario {
    bool dryRun = false;
    bool mouse = true;
    std::optional<std::string> pair;
    std::vector<std::string> start;  // the outputs before the first input
    std::vector<Step> steps;
    std::vector<std::string> problems;  // lines the format does not allow
};

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

// "1.25" seconds as microseconds; none when it is no such number.
std::optional<std::uint64_t> microseconds(std::string_view text) {
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    std::string fraction(dot == std::string_view::npos ? "" : text.substr(dot + 1));
    if (whole.empty() || fraction.size() > 6) return std::nullopt;
    fraction.resize(6, '0');
    std::uint64_t seconds = 0, micros = 0;
    auto parsed = [](std::string_view digits, std::uint64_t& value) {
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return error == std::errc() && end == digits.data() + digits.size();
    };
    if (!parsed(whole, seconds) || !parsed(fraction, micros)) return std::nullopt;
    return seconds * 1000000 + micros;
}

Scenario readScenario(const std::filesystem::path& path) {
    Scenario scenario;
    std::ifstream in(path);
    if (!in) scenario.problems.push_back("cannot read " + path.string());
    std::size_t number = 0;
    for (std::string raw; std::getline(in, raw);) {
        ++number;
        const std::string line = trim(raw);
        const auto problem = [&](const std::string& why) {
            scenario.problems.push_back("line " + std::to_string(number) + ": " + why + ": " + line);
        };
        if (line.empty() || line.starts_with('#')) continue;
        if (line.starts_with("set ")) {
            if (!scenario.steps.empty()) problem("a setting after the first input");
            else if (line == "set dry-run") scenario.dryRun = true;
            else if (line == "set no-mouse") scenario.mouse = false;
            else if (line.starts_with("set pair ")) scenario.pair = line.substr(9);
            else problem("no such setting");
            continue;
        }
        if (line.front() == '>' || line.front() == '=' || line.front() == '!' || line.starts_with("x ")) {
            (scenario.steps.empty() ? scenario.start : scenario.steps.back().outputs).push_back(line);
            continue;
        }
        const auto space = line.find(' ');
        const auto time = microseconds(std::string_view(line).substr(0, space));
        if (!time || space == std::string::npos) {
            problem("neither an input with its time nor an output");
            continue;
        }
        Step step;
        step.number = number;
        step.time = *time;
        std::string rest = line.substr(space + 1);
        if (const auto arrow = rest.rfind(" => "); rest.starts_with("< ") && arrow != std::string::npos) {
            step.verdict = rest.substr(arrow + 4);
            rest.resize(arrow);
        }
        step.written = line.substr(0, space + 1) + rest;
        if (rest.starts_with("< ")) {
            step.kind = Step::Kind::line;
            step.text = rest.substr(2);
        } else if (rest == "~") {
            step.kind = Step::Kind::wait;
        } else if (rest.starts_with("typed ")) {
            step.kind = Step::Kind::typed;
            step.text = rest.substr(6);
        } else if (rest == "end") {
            step.kind = Step::Kind::end;
        } else {
            problem("no such input");
            continue;
        }
        if (!scenario.steps.empty() && step.time < scenario.steps.back().time) problem("the time goes back");
        scenario.steps.push_back(std::move(step));
    }
    return scenario;
}

// `$T` as the current token and `$T1`, `$T2`... as the tokens drawn in that order.
std::string expandTokens(const std::string& text, std::uint32_t current) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "$T") != 0) {
            out.push_back(text[i]);
            continue;
        }
        std::size_t end = i + 2;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        const std::uint32_t token =
            end == i + 2 ? current : firstToken - 1 + static_cast<std::uint32_t>(std::stoul(text.substr(i + 2, end - i - 2)));
        out += std::to_string(token);
        i = end - 1;
    }
    return out;
}

// A console line's bytes: tokens, then `{N*TEXT}` repeated and `\xHH` bytes.
std::string consoleBytes(const std::string& text, std::uint32_t current) {
    const std::string expanded = expandTokens(text, current);
    std::string out;
    for (std::size_t i = 0; i < expanded.size(); ++i) {
        if (expanded[i] == '\\' && expanded.compare(i + 1, 1, "x") == 0 && i + 3 < expanded.size()) {
            out.push_back(static_cast<char>(std::stoi(expanded.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else if (const auto star = expanded.find('*', i), close = expanded.find('}', i);
                   expanded[i] == '{' && star != std::string::npos && close != std::string::npos && star < close) {
            const std::size_t count = std::stoul(expanded.substr(i + 1, star - i - 1));
            for (std::size_t n = 0; n < count; ++n) out += expanded.substr(star + 1, close - star - 1);
            i = close;
        } else {
            out.push_back(expanded[i]);
        }
    }
    return out;
}

// Collects the verdicts of the line being handled.
class VerdictCollector : public RunObserver {
public:
    void started(std::string_view, std::uint64_t) override {}
    void line(std::string_view, const LineVerdict& verdict, std::uint64_t) override {
        verdicts.push_back(verdictText(verdict));
    }
    void lostLine(bool overlong, std::uint64_t) override {
        verdicts.push_back(overlong ? "lost overlong" : "lost not-utf8");
    }
    void sent(std::string_view, std::uint64_t) override {}
    void expired(std::uint64_t, std::uint64_t) override {}
    void summary(std::uint64_t) override {}
    void ended(std::string_view, std::uint64_t) override {}

    std::vector<std::string> verdicts;
};

// Plays a scenario and writes down what the run did, in the file's form.
class Player {
public:
    explicit Player(const Scenario& scenario)
        : endpoints_(DeviceEndpoints::open(corvane::testing::recordingEndpoints([this](std::string done) { note("= " + done); },
                                                                       scenario.mouse),
                                           scenario.dryRun)),
          runtime_(console_, std::move(endpoints_),
                   {.dryRun = scenario.dryRun,
                    .pair = scenario.pair,
                    .watchers = {&verdicts_},
                    .clock = [this] { return clock_; },
                    .tokens = [this] { return nextToken_++; }}) {
        console_.onSent = [this](const std::string& command) { note("> " + command); };
    }

    // The expected and the actual transcript, line by line.
    void play(const Scenario& scenario, std::vector<std::string>& expected, std::vector<std::string>& actual) {
        attempt([&] { runtime_.begin(); });
        const std::vector<std::string>* written = &scenario.start;
        for (const Step& step : scenario.steps) {
            if (ended_) {
                ADD_FAILURE() << "line " << step.number << ": the run had already ended";
                break;
            }
            // The turns up to an input still answer the one before it.
            advance(step.time);
            take(*written, expected, actual);
            verdicts_.verdicts.clear();
            if (!ended_) act(step);
            expected.push_back(step.verdict ? step.written + " => " + *step.verdict : step.written);
            std::string line = step.written;
            for (std::size_t i = 0; i < verdicts_.verdicts.size(); ++i)
                line += (i ? "; " : " => ") + verdicts_.verdicts[i];
            actual.push_back(line);
            written = &step.outputs;
        }
        take(*written, expected, actual);
        if (!ended_) ADD_FAILURE() << "the file does not end the run (\"TIME end\")";
    }

private:
    // The loop's turns up to `time`, then the clock at `time`.
    void advance(std::uint64_t time) {
        while (!ended_ && nextTurn_ <= time) {
            clock_ = nextTurn_;
            attempt([&] {
                runtime_.turnTimers(clock_);
                runtime_.summarize(clock_);
            });
            nextTurn_ += loopPeriod;
        }
        clock_ = time;
    }

    void act(const Step& step) {
        switch (step.kind) {
        case Step::Kind::line:
            console_.deliver(consoleBytes(step.text, runtime_.forwarder().token()) + "\n");
            attempt([&] { runtime_.readConsole(); });
            break;
        case Step::Kind::typed:
            if (!runtime_.conversation().typed(TypedCommand::sort(step.text))) end();
            break;
        case Step::Kind::end: end(); break;
        case Step::Kind::wait: break;
        }
    }

    template <class Do>
    void attempt(Do what) {
        try {
            what();
        } catch (const std::exception& error) {
            note(std::string("x ") + error.what());
            end(error.what());
        }
    }

    void end(std::string_view failure = {}) {
        ended_ = true;
        runtime_.end(failure);
    }

    // The printed lines so far come first: they were written before what is noted now.
    void note(std::string output) {
        drainPrinted();
        outputs_.push_back(std::move(output));
    }
    void drainPrinted() {
        const auto drain = [&](const std::string& text, std::size_t& taken, const char* marker) {
            std::size_t end;
            while ((end = text.find('\n', taken)) != std::string::npos) {
                outputs_.push_back(marker + text.substr(taken, end - taken));
                taken = end + 1;
            }
        };
        drain(printed_.out(), outTaken_, "! ");
        drain(printed_.err(), errTaken_, "!! ");
    }

    void take(const std::vector<std::string>& written, std::vector<std::string>& expected,
              std::vector<std::string>& actual) {
        drainPrinted();
        for (const std::string& each : written) expected.push_back(expandTokens(each, runtime_.forwarder().token()));
        actual.insert(actual.end(), outputs_.begin(), outputs_.end());
        outputs_.clear();
    }

    CapturedOutput printed_;
    std::uint64_t clock_ = 0;
    std::uint64_t nextTurn_ = 0;
    std::uint32_t nextToken_ = firstToken;
    VerdictCollector verdicts_;
    FakeConsole console_;
    std::vector<std::string> outputs_;
    std::size_t outTaken_ = 0, errTaken_ = 0;
    bool ended_ = false;
    DeviceEndpoints endpoints_;
    Runtime runtime_;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

const std::filesystem::path casesDirectory = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/data/forwarding";

std::vector<std::string> caseNames() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(casesDirectory))
        if (entry.path().extension() == ".txt") names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Forwarding : public ::testing::TestWithParam<std::string> {};

TEST_P(Forwarding, RunsAsTheFileSays) {
    const std::filesystem::path path = casesDirectory / (GetParam() + ".txt");
    const Scenario scenario = readScenario(path);
    for (const std::string& problem : scenario.problems) ADD_FAILURE() << path.string() << " " << problem;
    ASSERT_TRUE(scenario.problems.empty());

    std::vector<std::string> expected, actual;
    {
        Player player(scenario);
        player.play(scenario, expected, actual);
    }
    EXPECT_EQ(joined(expected), joined(actual)) << "in " << path.string() << " (expected first, then what ran)";
}

INSTANTIATE_TEST_SUITE_P(Files, Forwarding, ::testing::ValuesIn(caseNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The table needs files to mean anything.
TEST(ForwardingFiles, AreThere) { EXPECT_GE(caseNames().size(), 10u) << casesDirectory.string(); }

} // namespace
