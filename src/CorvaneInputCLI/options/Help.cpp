#include "CorvaneInputCLI/options/Help.h"

#include "CorvaneInput/base/Version.h"
#include "CorvaneInputCLI/process/Process.h"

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

// Each line goes out in one write of at most 510 bytes.
constexpr const char* referenceLines[] = {
    "Options (matched exactly, taken in order):",
    "  --port PATH        the bridge's console; a later --port replaces an earlier one",
    "  --pair KIND        once the stream is ready, pair a keyboard, trackpad or mouse (not with --service)",
    "  --dry-run          check and count the bridge's reports; send nothing to the driver",
    "  --service          run as the background service; without --port it finds the bridge by itself",
    "  --driver-status    first argument only: what the installed driver has done, as JSON",
    "  --inspect TEST     first argument only: the neutral or watchdog self-test; --mouse tests the virtual mouse",
    "  --native-trackpad  accepted for older launch scripts; no effect",
    "  --list-bridges     list the connected bridges' consoles and whether each is free, busy or held by the setup "
    "app; exit 1 when there is none",
    "  --trace [FILE]     write each console line's verdict, every command sent and statistics every 5 s to FILE "
    "(standard error without one)",
    "  --record FILE      record the console's traffic, with microsecond times, in FILE",
    "  --record-limit MB  stop recording after MB megabytes (100; 0 for no limit)",
    "  --trace-limit MB   stop the trace FILE after MB megabytes (100; 0 for no limit)",
    "  --analyze FILE     judge a recording on its own clock as a dry run would, with no console or driver: what "
    "it prints, then on standard error its damaged lines and whether the commands sent agree; with --trace the "
    "verdicts carry recorded times",
    "  --html OUT.html    with --analyze: draw the session in one self-contained page (reports per second, "
    "lateness, held bands, discards, renewals and pauses, a summary)",
    "  --version          print the version and build, and exit 0",
    "  -h, --help         print this help, and exit 0",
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
    "  CORVANE_IOKIT_SOCKET  Linux builds only: the socket of the simulated IOKit, served by corvane-virtual-driver",
    "Exit status: 0 after this help or the version, a run ended by quit or a signal, the end of the service, or a "
    "passed inspection; 1 after an error, printed on standard error as \"CorvaneInput: \" and the message.",
    "See man CorvaneInput for the whole reference.",
};

} // namespace

void writeHelp() {
    for (const char* line : usageLines) diagnostic(line);
    for (const char* line : referenceLines) diagnostic(line);
}

void writeVersion() { diagnostic(versionLine("CorvaneInput")); }

} // namespace corvane
