#pragma once
// Every option of the command line, once. The parser reads it, --help prints it, and the
// manual page and the shell completions are tested against it.
#include <span>
#include <string_view>

namespace corvane {

enum class OptionId {
    port,
    pair,
    dryRun,
    service,
    driverStatus,
    inspect,
    mouse,
    nativeTrackpad,
    listBridges,
    trace,
    record,
    recordLimit,
    traceLimit,
    analyze,
    html,
    version,
    help,
};

struct OptionSpec {
    enum class Argument {
        none,
        required,
        // Taken only when the next argument is not an option; "-" counts as an argument.
        optional,
    };
    // Where an option is recognised; anywhere else it is an unknown argument.
    enum class Place {
        anywhere,
        // Only as the first argument, which hands the whole list to the inspection.
        first,
        // Only after the self-test that follows --inspect.
        afterSelfTest,
    };
    // What a shell offers for the option's argument.
    enum class Completion {
        nothing,
        file,
        // A bridge console, as --list-bridges prints them.
        consolePath,
        pairKind,
        selfTest,
    };

    OptionId id;
    std::string_view name = {};
    std::string_view shortName = {};  // empty for most
    Argument argument = Argument::none;
    std::string_view argumentName = {};  // as --help and the manual page name it
    // The error when a required argument is missing.
    std::string_view missing = {};
    Completion completion = Completion::nothing;
    Place place = Place::anywhere;
    // Nothing after the option is looked at: it alone decides the mode.
    bool endsParsing = false;
    // With endsParsing: an argument after it is refused rather than passed over.
    bool standsLast = false;
    // Its line in --help; empty for an option told in another's line.
    std::string_view help = {};
};

// In the order --help lists them.
std::span<const OptionSpec> optionTable();

// The option named exactly `argument`, wherever it may stand; none for anything else.
const OptionSpec* findOption(std::string_view argument);

// The words a shell offers for a completion of fixed words; empty for the others.
std::span<const std::string_view> completionWords(OptionSpec::Completion completion);

} // namespace corvane
