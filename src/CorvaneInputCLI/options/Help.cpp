/*
 * Prints the help and the version on standard output, handing diagnostic() one line at a time.
 * writeHelp() puts fixed text around a middle part generated from optionTable(), so an option's
 * name, argument and help text are kept only in its table row, and a new row with help shows up
 * here by itself. optionLine() lays out one such row in two columns.
 */
#include "CorvaneInputCLI/options/Help.h"

#include "CorvaneInput/base/Version.h"
#include "CorvaneInputCLI/options/OptionTable.h"
#include "CorvaneInputCLI/output/StandardStreams.h"

#include <algorithm>
#include <string>

namespace corvane {

namespace {

// The usage text comes first and stays as it always was: scripts read it.
constexpr const char* usageLines[] = {
    "Usage: CorvaneInput --port /dev/cu.usbmodem... [--dry-run] [--pair keyboard|trackpad|mouse]",
    "       CorvaneInput --service [--port PATH] [--dry-run]",
    "Forwards the bridge's Magic Trackpad and Magic Mouse reports to the Corvane driver. macOS's own drivers move "
    "the pointer and recognize gestures; this needs no privacy permission.",
    "--service keeps running: it finds the bridge by itself and reconnects after the bridge, the Mac or the driver "
    "restarts.",
    "--dry-run checks the bridge's reports and sends nothing to the driver.",
    "       CorvaneInput --driver-status          what the installed driver has done, as JSON",
    "       CorvaneInput --inspect neutral|watchdog [--mouse]",
    "--inspect checks the installed driver and exits 0 only if it behaved. neutral sends one frame with nothing "
    "down. watchdog rests a finger for a second and never lifts it; the driver must release it itself. Stop the "
    "background helper first.",
};

// The modes the usage text leaves out, after it.
constexpr const char* moreUsageLines[] = {
    "       CorvaneInput --port PATH|--service ... [--trace [FILE [--trace-limit MB]]] [--record FILE [--record-limit MB]]",
    "       CorvaneInput --list-bridges           the bridges' consoles and whether each is free, busy or held",
    "       CorvaneInput --analyze FILE [--html OUT.html] [--trace [FILE]]",
    "       CorvaneInput --version | --help",
};

// What follows the options' lines. Each line goes out in one write of at most 510 bytes.
constexpr const char* referenceLines[] = {
    "Commands typed in the foreground, one a line:",
    "  s                  ask the bridge for its capabilities and links",
    "  pair KIND          start pairing a keyboard, trackpad or mouse",
    "  cancel KIND        cancel that pairing",
    "  1 to 8             pick a device the pairing prompt offers",
    "  y, n               confirm or decline the pairing code",
    "  quit               stop the helper (as do Ctrl-C, SIGTERM and SIGHUP)",
    "Environment:",
    "  CORVANE_STATE_DIR     the state directory (input-helper.json, console-hold, console.sock); unset, Corvane "
    "in the user's Application Support directory ($XDG_STATE_HOME or ~/.local/state on Linux)",
    "  CORVANE_IOKIT_SOCKET  Linux builds only: the socket of the simulated IOKit, served by corvane-virtual-driver; "
    "unset, reports go to the kernel's hid-magicmouse through /dev/uhid and bridges are found in sysfs",
    "Limits: a console line longer than 511 bytes is discarded; every line the helper writes is cut at 510 bytes "
    "and ends in LF, 511 bytes at most; a typed command is at most 80 characters.",
    "Exit status: 0 after this help or the version, a run ended by quit or a signal, the end of the service, a "
    "passed inspection, a listing that found a bridge, or an analysis whose commands agree with the recording's; 1 "
    "after an error, printed on standard error as \"CorvaneInput: \" and the message: a usage error, a failed "
    "self-test, no bridge to list, a recording that cannot be read or is none, a trace or page that cannot be "
    "written; 2 when --analyze judged the whole recording and its commands differ from those recorded.",
    "See man CorvaneInput for the whole reference.",
};

// The option's names and argument, then its help, from the column where the texts line up.
std::string optionLine(const OptionSpec& option) {
    // Counted before the two leading spaces are added, so the help texts start after 21
    // characters. The longest left parts, such as "--record-limit MB", have 17 characters and just
    // leave the two-space gap.
    constexpr std::size_t textColumn = 19;
    // Gives "-h, --help" for the option that has a short name; the others start with their long
    // name at the same margin.
    std::string line = option.shortName.empty() ? "" : std::string(option.shortName) + ", ";
    line += option.name;
    // A required argument is shown bare, as in "--port PATH", and an optional one in brackets, as
    // in "--trace [FILE]". An option that takes none gets neither.
    if (option.argument == OptionSpec::Argument::required) line += " " + std::string(option.argumentName);
    if (option.argument == OptionSpec::Argument::optional) line += " [" + std::string(option.argumentName) + "]";
    // Only ever lengthens the line: "--port PATH" grows from 11 to 19 characters, and a left part
    // of 20 would grow to 22, pushing its help text to the right but keeping it apart.
    line.resize(std::max(textColumn, line.size() + 2), ' ');
    // Added after the padding, so it reads as the start of the help text and leaves the column in
    // line.
    if (option.place == OptionSpec::Place::first) line += "first argument only: ";
    return "  " + line + std::string(option.help);
}

} // namespace

void writeHelp() {
    // Each array element is one output line. Long lines are written as adjacent literals that the
    // compiler joins, so a comma forgotten between two elements merges them into one line without
    // an error.
    for (const char* line : usageLines) diagnostic(line);
    for (const char* line : moreUsageLines) diagnostic(line);
    diagnostic("Options (matched exactly, taken in order):");
    // Options are listed in table order. A row without help text, such as --mouse, is still a
    // valid option but gets no line of its own; the help of --inspect mentions it.
    for (const OptionSpec& option : optionTable())
        if (!option.help.empty()) diagnostic(optionLine(option));
    for (const char* line : referenceLines) diagnostic(line);
}

void writeVersion() { diagnostic(versionLine("CorvaneInput")); }

} // namespace corvane
