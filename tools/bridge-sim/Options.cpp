/*
 * Turns the argument list into an Options value and holds the help texts and the table of fault
 * names. parseOptions walks the arguments once from left to right, sending numbers through seconds
 * for a range check and fault descriptions through parseFault. Anything refused leaves as a
 * UsageError, so a caller gets a complete Options or none. The fault table serves both directions:
 * parseFault goes from spelling to fault, faultName from fault to spelling.
 */
#include "Options.h"

#include <cmath>
#include <cstdlib>
#include <utility>

namespace corvane::bridgesim {

namespace {

// One accepted spelling. Several entries may carry the same fault.
struct FaultEntry {
    const char* name;
    Fault fault;
};

// The "-after" spellings are accepted for the two faults whose delay is their whole point.
constexpr FaultEntry faultTable[] = {
    {"single-device", Fault::singleDevice}, {"silent", Fault::silent},
    {"go-silent", Fault::goSilent},         {"go-silent-after", Fault::goSilent},
    {"hangup", Fault::hangup},              {"hangup-after", Fault::hangup},
    {"malformed", Fault::malformed},        {"overlong", Fault::overlong},
    {"undecodable", Fault::undecodable},    {"sequence-gap", Fault::sequenceGap},
    {"clock-jump", Fault::clockJump},       {"invalid-report", Fault::invalidReport},
    {"close-stream", Fault::closeStream},   {"link-drop", Fault::linkDrop},
    {"stall", Fault::stall},                {"latency", Fault::latency},
};

// In seconds, used when no colon follows the name: "stall" alone gets 2000000 µs. "stall:" is
// refused instead, because its empty delay reaches seconds.
constexpr double defaultFaultDelay = 2.0;

// Also checks plain numbers such as the rate and the clock rate. Both bounds are allowed values,
// and `option` only serves the message.
double seconds(const std::string& option, const std::string& text, double low, double high) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod leaves `end` on the terminator for an empty text, so that needs its own test. "1.5x"
    // stops at the x and is refused. NaN compares false with both bounds and would pass without
    // isfinite.
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value < low || value > high)
        throw UsageError(option + " needs a number from " + std::to_string(low) + " to " + std::to_string(high) +
                         ", not \"" + text + "\"");
    return value;
}

// Rounds, so a product that lands just under a whole microsecond is not cut down by one. The
// longest time parseFault passes, 86400 s, gives 86400000000, which needs more than 32 bits.
std::uint64_t micros(double seconds) { return static_cast<std::uint64_t>(std::llround(seconds * 1e6)); }

// NAME[:DELAY[:PERIOD]], seconds.
FaultPlan parseFault(const std::string& text) {
    // "stall:5:30" splits into the name "stall", a delay of 5 s and a period of 30 s, stored as
    // 5000000 and 30000000. Without a colon `first` is npos and substr takes the whole text as the
    // name.
    const auto first = text.find(':');
    const std::string name = text.substr(0, first);
    FaultPlan plan;
    bool known = false;
    for (const auto& entry : faultTable) {
        if (name == entry.name) {
            plan.fault = entry.fault;
            known = true;
        }
    }
    if (!known) throw UsageError("unknown fault \"" + name + "\"");
    double delay = defaultFaultDelay;
    if (first != std::string::npos) {
        const auto second = text.find(':', first + 1);
        // Without a second colon the count comes out huge, and substr clips it to the end of the
        // text.
        delay = seconds("--fault " + name, text.substr(first + 1, second - first - 1), 0, 86400);
        if (second != std::string::npos) {
            // A third colon stays in this text and makes seconds refuse it. The lower bound keeps
            // out an explicit 0, so a period of 0, meaning once, comes only from leaving it out.
            const double period = seconds("--fault " + name + " period", text.substr(second + 1), 0.05, 86400);
            plan.period = micros(period);
        }
    }
    plan.delay = micros(delay);
    return plan;
}

} // namespace

// The first match wins, so goSilent reads "go-silent" and hangup "hangup". Keep the short spelling
// ahead of its "-after" twin.
const char* faultName(Fault fault) {
    for (const auto& entry : faultTable)
        if (entry.fault == fault) return entry.name;
    return "?";
}

// Gesture names and defaults are typed out by hand here; change them together with Options and
// makeGesture.
const char* usageText() {
    return "usage: corvane-bridge-sim [options]\n"
           "  --gesture NAME     play a gesture; repeatable; \"all\" for every one\n"
           "                     (finger, scroll, click, mouse, mouse-click, mouse-swipe)\n"
           "  --trace FILE       replay a recorded trace; repeatable\n"
           "  --replay FILE      play a console recording of the helper (CorvaneInput --record)\n"
           "                     with its timing, for the helper listening now; then go on idle\n"
           "  --rate HZ          reports per second (default: trackpad 110, mouse 90)\n"
           "  --duration S       seconds of movement in one gesture (default 1)\n"
           "  --fault NAME[:DELAY[:PERIOD]]  inject a fault; repeatable (see README)\n"
           "  --path-file F      also write the console's path to F\n"
           "  --publish-socket SOCK  publish the console as a serial entry on the simulated IOKit\n"
           "  --exit-after S     exit after S seconds\n"
           "  --clock-rate R     the bridge clock runs R times as fast as the host's (default 1;\n"
           "                     0.995 is 0.5 % slow)\n"
           "  --crlf             end lines with CR LF\n"
           "  --verbose          log the console traffic on standard error\n"
           "  --version          print the version and build\n"
           "  -h, --help         print this help\n";
}

// Starts with a newline so that a blank line separates it from the usage text when printed after
// it.
const char* helpText() {
    return "\n"
           "The first line on standard output is \"bridge-sim: console at PATH\"; with --publish-socket\n"
           "\"bridge-sim: published PATH on the simulated IOKit at SOCK\" follows once the virtual\n"
           "driver has taken it (tried again every 0.2 s until the driver is up).\n"
           "Console commands, one a line, as the helper sends them:\n"
           "  s                  capabilities and links (and the firmware line after each opening)\n"
           "  input on T         start the input stream for token T; input off T stops it\n"
           "  pair KIND          pair a keyboard, trackpad or mouse; then 1-8, y or n\n"
           "  cancel KIND        cancel that pairing\n"
           "Environment: none is read.\n"
           "Exit status: 0 after SIGINT, SIGTERM, SIGHUP, --exit-after, a hangup fault, --help or\n"
           "  --version; 1 when no pseudo-terminal can be made or polling fails; 2 for bad options.\n"
           "See man CorvaneInput, and share/doc/CorvaneInput/tools/bridge-sim/README.md for the\n"
           "gestures, faults and trace format.\n";
}

// A repeated --gesture, --trace or --fault adds to its list, while for the other options that take
// a value the last one wins. Gesture names and paths are not checked here; makeGesture throws for
// an unknown name.
Options parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Advances the loop's own index, so the value is not read again as an option. It is taken
        // as it stands, even with leading dashes: "--trace --crlf" names a trace "--crlf".
        auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size()) throw UsageError(option + " needs a value");
            return arguments[++i];
        };
        if (option == "--help" || option == "-h") throw UsageError("");
        // Returns at once, so arguments after --version are never checked, though a bad one before
        // it still throws.
        if (option == "--version") {
            options.version = true;
            return options;
        }
        else if (option == "--gesture") options.gestures.push_back(value());
        else if (option == "--trace") options.traces.push_back(value());
        else if (option == "--replay") options.replay = value();
        else if (option == "--rate") options.rate = seconds(option, value(), 1, 1000);
        else if (option == "--duration") options.duration = seconds(option, value(), 0.05, 3600);
        else if (option == "--fault") options.faults.push_back(parseFault(value()));
        else if (option == "--path-file") options.pathFile = value();
        else if (option == "--publish-socket") options.publishSocket = value();
        else if (option == "--exit-after") options.exitAfter = seconds(option, value(), 0.01, 1e6);
        else if (option == "--clock-rate") options.clockRate = seconds(option, value(), 0.5, 2);
        else if (option == "--crlf") options.crlf = true;
        else if (option == "--verbose") options.verbose = true;
        else throw UsageError("unknown option \"" + option + "\"");
    }
    return options;
}

} // namespace corvane::bridgesim
