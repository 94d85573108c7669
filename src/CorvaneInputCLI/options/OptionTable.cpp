/*
 * Holds the command-line options as constant data, one row each, and answers lookups by exact
 * spelling and by kind of completion. A row states only what differs from the defaults of
 * OptionSpec, so a plain switch such as --dry-run needs just an id, a name and its help. The order
 * of the rows is also the order in which --help lists them. Everything handed out points into
 * static storage, so callers may keep it and have nothing to free.
 */
#include "CorvaneInputCLI/options/OptionTable.h"

namespace corvane {

namespace {

using Argument = OptionSpec::Argument;
using Completion = OptionSpec::Completion;
using Place = OptionSpec::Place;

// Each help text is written for one line of at most 510 bytes with its option.
constexpr OptionSpec options[] = {
    {.id = OptionId::port, .name = "--port", .argument = Argument::required, .argumentName = "PATH",
     .missing = "--port needs a path.", .completion = Completion::consolePath,
     .help = "the bridge's console; a later --port replaces an earlier one"},
    {.id = OptionId::pair, .name = "--pair", .argument = Argument::required, .argumentName = "KIND",
     .missing = "--pair needs a device kind.", .completion = Completion::pairKind,
     .help = "once the stream is ready, pair a keyboard, trackpad or mouse (not with --service)"},
    {.id = OptionId::dryRun, .name = "--dry-run",
     .help = "check and count the bridge's reports; send nothing to the driver"},
    {.id = OptionId::service, .name = "--service",
     .help = "run as the background service; without --port it finds the bridge by itself"},
    {.id = OptionId::driverStatus, .name = "--driver-status", .place = Place::first,
     .help = "what the installed driver has done, as JSON; followed by a test, it runs that test as --inspect does "
             "(--driver-status neutral), and anything else after it fails with the --inspect usage line"},
    {.id = OptionId::inspect, .name = "--inspect", .argument = Argument::required, .argumentName = "TEST",
     .completion = Completion::selfTest, .place = Place::first,
     .help = "the neutral or watchdog self-test; --mouse tests the virtual mouse"},
    {.id = OptionId::mouse, .name = "--mouse", .place = Place::afterSelfTest},
    {.id = OptionId::nativeTrackpad, .name = "--native-trackpad",
     .help = "accepted for older launch scripts; no effect"},
    {.id = OptionId::listBridges, .name = "--list-bridges", .endsParsing = true, .standsLast = true,
     .help = "list the connected bridges' consoles and whether each is free, busy or held by the setup app; exit "
             "1 when there is none; nothing may follow it"},
    {.id = OptionId::trace, .name = "--trace", .argument = Argument::optional, .argumentName = "FILE",
     .completion = Completion::file,
     .help = "write each console line's verdict, every command sent and statistics every 5 s to FILE (standard "
             "error without one)"},
    {.id = OptionId::record, .name = "--record", .argument = Argument::required, .argumentName = "FILE",
     .missing = "--record needs a file.", .completion = Completion::file,
     .help = "record the console's traffic, with microsecond times, in FILE"},
    // A malformed size is as missing as no size.
    {.id = OptionId::recordLimit, .name = "--record-limit", .argument = Argument::required, .argumentName = "MB",
     .missing = "--record-limit needs a size in MB (0 for no limit).",
     .help = "the recording stops, with one message, before it passes MB megabytes (100 unless set; 0 for no "
             "limit)"},
    {.id = OptionId::traceLimit, .name = "--trace-limit", .argument = Argument::required, .argumentName = "MB",
     .missing = "--trace-limit needs a size in MB (0 for no limit).",
     .help = "the trace FILE stops, with one message, before it passes MB megabytes (100 unless set; 0 for no "
             "limit)"},
    {.id = OptionId::analyze, .name = "--analyze", .argument = Argument::required, .argumentName = "FILE",
     .missing = "--analyze needs a recording.", .completion = Completion::file,
     .help = "judge a recording on its own clock as a dry run would, with no console or driver: what it prints, "
             "then on standard error its damaged lines and whether the commands sent agree; with --trace the "
             "verdicts carry recorded times"},
    {.id = OptionId::html, .name = "--html", .argument = Argument::required, .argumentName = "OUT.html",
     .missing = "--html needs a file.", .completion = Completion::file,
     .help = "with --analyze: draw the session in one self-contained page (reports per second, lateness, held "
             "bands, discards, renewals and pauses, a summary)"},
    {.id = OptionId::version, .name = "--version", .endsParsing = true,
     .help = "print the version and build, and exit 0"},
    {.id = OptionId::help, .name = "--help", .shortName = "-h", .endsParsing = true,
     .help = "print this help, and exit 0"},
};

// The words for the value of --pair, reached through completionWords(). The usage text and the
// help of --pair spell out the same three kinds, so a change here has to be made there too.
constexpr std::string_view pairKinds[] = {"keyboard", "trackpad", "mouse"};
// The inspection code compares its argument with these two words itself and does not read this
// list, so a test added or renamed here must be changed there as well.
constexpr std::string_view selfTests[] = {"neutral", "watchdog"};

} // namespace

// The span takes its length from the array, so a new row needs no count to be updated.
std::span<const OptionSpec> optionTable() { return options; }

// Matches the whole argument and nothing less: "--port" finds its row, while "--por" and
// "--port=PATH" give nullptr. Whether the option may stand at that place is not checked here; the
// row's place field carries that for the caller.
const OptionSpec* findOption(std::string_view argument) {
    // The loop variable must stay a reference, because its address is returned and has to point
    // into the table. The test for an empty short name matters for an empty argument: without it,
    // "" would equal the missing short name of the first row and be taken for --port.
    for (const OptionSpec& option : options)
        if (argument == option.name || (!option.shortName.empty() && argument == option.shortName)) return &option;
    return nullptr;
}

// Gives the fixed words that can complete an option's value, in the order of the arrays above. An
// empty span is a normal answer, not an error.
std::span<const std::string_view> completionWords(OptionSpec::Completion completion) {
    switch (completion) {
    case Completion::pairKind: return pairKinds;
    case Completion::selfTest: return selfTests;
    // Console paths and files land here, since their values cannot be listed in advance. A new
    // kind with fixed words needs its own case; without one it compiles and quietly offers
    // nothing.
    default: return {};
    }
}

} // namespace corvane
