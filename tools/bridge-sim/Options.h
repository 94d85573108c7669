#pragma once
// The simulator's command line.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::bridgesim {

// Misbehaviours the simulator can put on the console to exercise the helper's fault handling.
enum class Fault {
    singleDevice,   // capability line without combined=1
    silent,         // never writes anything
    goSilent,       // stops writing after its delay
    hangup,         // closes the console and exits after its delay
    malformed,      // one "EVT input" line that does not parse
    overlong,       // one line longer than 511 bytes
    undecodable,    // one line that is not UTF-8
    sequenceGap,    // skips one sequence number
    clockJump,      // the bridge clock jumps one second ahead, for good
    invalidReport,  // one trackpad report with two contacts of the same identifier
    closeStream,    // an "EVT input.closed" record; the stream stops
    linkDrop,       // "EVT link device=trackpad connected=0"
    stall,          // nothing at all for one second, then the stream carries on
    latency,        // for three seconds every line leaves 40 ms after it was made
};

struct FaultPlan {
    Fault fault = Fault::silent;
    std::uint64_t delay = 0;   // µs after the first stream started
    std::uint64_t period = 0;  // µs between repeats; 0: once
};

struct Options {
    std::optional<std::string> pathFile;       // also write the console's path here
    std::optional<std::string> publishSocket;  // simulated IOKit socket to publish the console on
    std::vector<std::string> gestures;         // gesture names, played in order, looping
    std::vector<std::string> traces;           // recorded traces, played after the gestures
    std::optional<std::string> replay;         // a recording of the helper's console, played instead
    double rate = 0;                           // reports per second; 0: each device's own rate
    double duration = 1.0;                     // seconds of movement in one gesture
    double exitAfter = 0;                      // seconds until the simulator exits; 0: never
    double clockRate = 1.0;                    // bridge clock speed against the host's (0.995: 0.5 % slow)
    bool crlf = false;                         // end lines with CR LF like some firmware builds
    bool verbose = false;                      // log the console traffic on standard error
    bool version = false;                      // print the version and exit
    std::vector<FaultPlan> faults;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws UsageError for anything it does not understand. "--help" throws with an empty text.
Options parseOptions(const std::vector<std::string>& arguments);
const char* usageText();
// What --help adds after the usage: console commands, environment, exit status.
const char* helpText();
const char* faultName(Fault fault);

} // namespace corvane::bridgesim
