/*
 * Turns the command line into an Options value, or throws UsageError with a text that says what is
 * wrong. Three tables drive the parsing: flags without a value, options that set one fault code,
 * and options with their own handler. The fault options build small JSON patches and send them
 * through Faults::apply, so they obey the same checks as a fault object given as JSON. Arguments
 * take effect from left to right, and the required socket is checked at the end.
 */
#include "Options.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <functional>
#include <map>
#include <string_view>

namespace corvane::vdriver {

// The numbers in parentheses are defaults written out by hand, so they have to be changed together
// with the ones in the code, such as 600 for Faults::watchdogMS.
const char* const usageText =
    "usage: corvane-virtual-driver --socket PATH [options]\n"
    "       corvane-virtual-driver --socket PATH --query JSON\n"
    "\n"
    "Serves the simulated IOKit with the Corvane input driver on a Unix socket.\n"
    "\n"
    "  --socket PATH                  socket to listen on (required)\n"
    "  --multitouch-delay MS          until multitouch attaches below a device (200)\n"
    "  --build N                      build number in the status block (1)\n"
    "  --serial PATH[:VENDOR:PRODUCT] publish a bridge serial port (1452:801); repeatable\n"
    "  --quiet                        print only the readiness line\n"
    "  --query JSON                   send one request to a running driver, print the answer\n"
    "  --version                      print the version and build\n"
    "  -h, --help                     print this help\n"
    "faults:\n"
    "  --fault JSON                   any \"sim.fault\" object; repeatable\n"
    "  --fault-open CODE              every open of the control fails with CODE\n"
    "  --fault-match CODE             every match fails with CODE\n"
    "  --fault-descendants CODE       every descendants request fails with CODE\n"
    "  --fault-call SEL:CODE[:AFTER[:TIMES]]  calls on selector SEL fail; repeatable\n"
    "  --no-driver                    publish none of the driver's services\n"
    "  --no-mouse                     publish no virtual mouse\n"
    "  --no-multitouch trackpad|mouse multitouch never attaches below it; repeatable\n"
    "  --trackpad-ids VENDOR:PRODUCT  other ids on the virtual trackpad\n"
    "  --mouse-ids VENDOR:PRODUCT     other ids on the virtual mouse\n"
    "  --trackpad-serial TEXT         another SerialNumber on the virtual trackpad\n"
    "  --mouse-serial TEXT            another SerialNumber on the virtual mouse\n"
    "  --status-version N             word 0 of the status block (1)\n"
    "  --status-size BYTES            length of the status block (112)\n"
    "  --watchdog normal|off|twice    how the watchdog behaves\n"
    "  --watchdog-ms MS               silence before the watchdog releases (600)\n"
    "  --undelivered                  macOS takes no frame\n"
    "CODE: a kIOReturn name (kIOReturnNotPermitted), a signed decimal or 0x hexadecimal.\n";

// Starts with a newline, which leaves a blank line between the two texts when this one follows
// usageText.
const char* const helpText =
    "\n"
    "Requests: one JSON object a line on the socket, each answered by one line: the simulated IOKit\n"
    "  protocol, plus \"sim.state\", \"sim.fault\", \"sim.addSerial\", \"sim.restart\" and the others of\n"
    "  the README (share/doc/CorvaneInput/tools/virtual-driver/README.md).\n"
    "Environment: none is read; the helper and the bridge simulator find the socket through\n"
    "  CORVANE_IOKIT_SOCKET.\n"
    "Exit status: 0 after SIGTERM or SIGINT, --help or --version, or a --query answered with result 0;\n"
    "  1 when it cannot listen (another server answers on the socket) or a --query got no answer;\n"
    "  2 when a --query's result is not 0; 64 for bad options.\n"
    "See man CorvaneInput.\n";

namespace {

using nlohmann::json;

// Reports text that is not a number and a number above max with the same message, which names the
// option and quotes the text.
std::uint64_t number(const std::string& option, const std::string& text, std::uint64_t max = UINT64_MAX) {
    auto value = unsignedNumber(text);
    if (!value || *value > max) throw UsageError(option + " wants a number, not \"" + text + "\"");
    return *value;
}

// "VENDOR:PRODUCT" as two integers.
std::pair<std::int64_t, std::int64_t> idPair(const std::string& option, const std::string& text) {
    // Splits at the first colon, so 1452:804 gives 1452 and 804. The INT64_MAX limit keeps the
    // casts to signed from turning a large number negative.
    auto colon = text.find(':');
    if (colon == std::string::npos) throw UsageError(option + " wants VENDOR:PRODUCT");
    return {static_cast<std::int64_t>(number(option, text.substr(0, colon), INT64_MAX)),
            static_cast<std::int64_t>(number(option, text.substr(colon + 1), INT64_MAX))};
}

// Takes the last two colon-separated parts as IDs only if both are numbers in range:
// /dev/a:b:1452:801 gives the path /dev/a:b with 1452 and 801. Otherwise the whole text is the
// path, so /dev/a:5 stays in one piece.
SerialPort serialPort(const std::string& text) {
    // The ids are taken from the end, so a path may itself hold colons.
    auto last = text.rfind(':');
    // A last colon at position 0 has none before it. Without that test, last - 1 would wrap to
    // npos and the search would find the same colon again.
    auto middle = last == std::string::npos || last == 0 ? std::string::npos : text.rfind(':', last - 1);
    if (middle != std::string::npos) {
        auto vendor = unsignedNumber(text.substr(middle + 1, last - middle - 1));
        auto product = unsignedNumber(text.substr(last + 1));
        if (vendor && product && *vendor <= INT64_MAX && *product <= INT64_MAX)
            return {text.substr(0, middle), static_cast<std::int64_t>(*vendor), static_cast<std::int64_t>(*product)};
    }
    if (text.empty()) throw UsageError("--serial wants a path");
    // With only the path given, the IDs keep the defaults of SerialPort.
    return {text};
}

// Puts the option's name in front of the error, since the text from apply names only the JSON key.
void applyFault(Faults& faults, const std::string& option, const json& patch) {
    if (auto error = faults.apply(patch)) throw UsageError(option + ": " + *error);
}

// Translates the colon form into the object that a "call" fault takes. For example,
// 2:kIOReturnNotPermitted:3:1 lets three calls on selector 2 pass, fails the fourth and lets later
// ones pass.
json callFault(const std::string& text) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        auto colon = text.find(':', start);
        // For the last part colon is npos, which makes the count huge; substr then stops at the
        // end of the text.
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() < 2 || parts.size() > 4) throw UsageError("--fault-call wants SELECTOR:CODE[:AFTER[:TIMES]]");
    // The result stays text here, so that apply resolves code names and numbers in one place.
    json fault = {{"selector", number("--fault-call", parts[0], UINT32_MAX)}, {"result", parts[1]}};
    if (parts.size() > 2) fault["after"] = number("--fault-call", parts[2]);
    if (parts.size() > 3) fault["times"] = number("--fault-call", parts[3]);
    return fault;
}

} // namespace

// The handlers capture the local options by reference and therefore must not outlive this call.
// Repeated settings overwrite earlier ones, while --serial adds to a list and --fault-call adds or
// replaces one selector's rule.
Options parseOptions(int argc, const char* const* argv) {
    Options options;
    using Handler = std::function<void(const std::string&)>;
    // Options that take no value.
    const std::map<std::string, std::function<void()>> flags = {
        {"--quiet", [&] { options.quiet = true; }},
        {"--help", [&] { options.help = true; }},
        {"-h", [&] { options.help = true; }},
        {"--version", [&] { options.version = true; }},
        {"--no-driver", [&] { applyFault(options.faults, "--no-driver", {{"driver", false}}); }},
        {"--no-mouse", [&] { applyFault(options.faults, "--no-mouse", {{"mouse", false}}); }},
        {"--undelivered", [&] { applyFault(options.faults, "--undelivered", {{"undelivered", true}}); }},
    };
    // Options that map to one fault field, given as text or as a number.
    const std::map<std::string, std::string> codeFaults = {
        {"--fault-open", "open"}, {"--fault-match", "match"}, {"--fault-descendants", "descendants"}};
    // Numeric fault options are checked twice: number checks the syntax and apply the range. So
    // --status-size 5000 gets past the first and is refused by the second, whose limit is 4096.
    const std::map<std::string, Handler> valued = {
        {"--socket", [&](const std::string& v) { options.socket = v; }},
        {"--query", [&](const std::string& v) { options.query = v; }},
        {"--multitouch-delay",
         [&](const std::string& v) { options.multitouchDelay = std::chrono::milliseconds(number("--multitouch-delay", v, 3600000)); }},
        {"--build", [&](const std::string& v) { options.build = number("--build", v); }},
        {"--serial", [&](const std::string& v) { options.serials.push_back(serialPort(v)); }},
        {"--fault",
         [&](const std::string& v) {
             // The last argument turns parse exceptions off, so broken JSON comes back as a
             // discarded value. Valid JSON that is not an object gets past this test and is
             // refused by apply.
             json patch = json::parse(v, nullptr, false);
             if (patch.is_discarded()) throw UsageError("--fault wants a JSON object");
             applyFault(options.faults, "--fault", patch);
         }},
        {"--fault-call", [&](const std::string& v) { applyFault(options.faults, "--fault-call", {{"call", callFault(v)}}); }},
        {"--no-multitouch",
         [&](const std::string& v) {
             // The value becomes part of the JSON key, so it is checked first; otherwise a typo
             // would be reported as an unknown fault instead of naming the two choices.
             if (v != "trackpad" && v != "mouse") throw UsageError("--no-multitouch wants trackpad or mouse");
             applyFault(options.faults, "--no-multitouch", {{v + "Multitouch", false}});
         }},
        {"--trackpad-ids",
         [&](const std::string& v) {
             // Both IDs travel in one patch, so they are set together or not at all.
             auto [vendor, product] = idPair("--trackpad-ids", v);
             applyFault(options.faults, "--trackpad-ids", {{"trackpadVendor", vendor}, {"trackpadProduct", product}});
         }},
        {"--mouse-ids",
         [&](const std::string& v) {
             auto [vendor, product] = idPair("--mouse-ids", v);
             applyFault(options.faults, "--mouse-ids", {{"mouseVendor", vendor}, {"mouseProduct", product}});
         }},
        {"--trackpad-serial", [&](const std::string& v) { applyFault(options.faults, "--trackpad-serial", {{"trackpadSerial", v}}); }},
        {"--mouse-serial", [&](const std::string& v) { applyFault(options.faults, "--mouse-serial", {{"mouseSerial", v}}); }},
        {"--status-version",
         [&](const std::string& v) { applyFault(options.faults, "--status-version", {{"statusVersion", number("--status-version", v)}}); }},
        {"--status-size",
         [&](const std::string& v) { applyFault(options.faults, "--status-size", {{"statusSize", number("--status-size", v)}}); }},
        {"--watchdog", [&](const std::string& v) { applyFault(options.faults, "--watchdog", {{"watchdog", v}}); }},
        {"--watchdog-ms",
         [&](const std::string& v) { applyFault(options.faults, "--watchdog-ms", {{"watchdogMS", number("--watchdog-ms", v)}}); }},
    };

    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::optional<std::string> value;
        // Splits long options at the first equals sign only: --mouse-serial=a=b has the value a=b.
        // With --socket= the value is present but empty, so the next argument is not consumed.
        if (auto equals = option.find('='); option.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option.resize(equals);
        }
        // A flag that was given a value is not taken here. --quiet=1 is in neither of the other
        // tables and ends as an unknown option.
        if (auto flag = flags.find(option); flag != flags.end() && !value) {
            flag->second();
            continue;
        }
        auto code = codeFaults.find(option);
        auto handler = valued.find(option);
        // Quotes argv[i] because option has already lost anything after the equals sign.
        if (code == codeFaults.end() && handler == valued.end()) throw UsageError("unknown option " + std::string(argv[i]));
        if (!value) {
            if (i + 1 >= argc) throw UsageError(option + " wants a value");
            // Takes the next argument whatever it looks like, so --socket --quiet sets the path to
            // --quiet. Advancing i keeps the loop from reading the value as an option.
            value = argv[++i];
        }
        if (code != codeFaults.end()) applyFault(options.faults, option, {{code->second, *value}});
        else handler->second(*value);
    }
    // Waits until all arguments are read, because --socket may come last and --help or --version
    // makes it unnecessary. Those two do not excuse other errors: an unknown option beside --help
    // still throws.
    if (!options.help && !options.version && options.socket.empty()) throw UsageError("--socket PATH is required");
    return options;
}

} // namespace corvane::vdriver
