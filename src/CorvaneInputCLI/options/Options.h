#pragma once
// The command line, parsed: which mode to run and with what.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct Options {
    enum class Mode {
        foreground,
        service,
        analyze,
        // The whole argument list goes to the inspection, which judges it.
        inspect,
        help,
        version,
        listBridges,
    };

    Mode mode = Mode::foreground;                  // the one mode to run
    bool dryRun = false;                           // check the reports, send nothing to the driver
    std::optional<std::string> port = {};          // the bridge's console; the service finds one without it
    std::optional<std::string> pair = {};          // the device kind to pair once the stream is ready
    bool trace = false;                            // write a trace of the verdicts
    std::optional<std::string> traceFile = {};     // where the trace goes; standard error without one
    std::optional<std::uint64_t> traceLimit = {};  // bytes the trace file may grow to, 0 for no limit
    std::optional<std::string> record = {};        // where the console's traffic is recorded
    std::optional<std::uint64_t> recordLimit = {}; // bytes the recording may grow to, 0 for no limit
    std::optional<std::string> analyze = {};       // the recording to judge instead of a console
    std::optional<std::string> html = {};          // the page the analysis draws

    bool operator==(const Options&) const = default;
};

// The options the arguments (without the program name) ask for. Throws a RuntimeError, with
// state searching, for a command line that asks for nothing runnable; the first wrong argument
// wins. An option that ends parsing, and the inspection, give their mode alone.
Options parseOptions(const std::vector<std::string>& arguments);

} // namespace corvane
