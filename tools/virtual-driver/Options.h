#pragma once
// The command line of corvane-virtual-driver.
#include "Faults.h"
#include "Simulation.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::vdriver {

struct Options {
    std::string socket;                               // where to listen (or whom to ask)
    std::chrono::milliseconds multitouchDelay{200};  // until multitouch attaches below a device
    std::uint64_t build = 1;                          // word 1 of the status block
    bool quiet = false;                               // only the readiness line on stdout
    bool help = false;
    bool version = false;
    Faults faults;                                    // the mode to start in
    std::vector<SerialPort> serials;                  // bridge serial ports published at start
    std::optional<std::string> query;                 // client mode: send this one request
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws UsageError naming what is wrong.
Options parseOptions(int argc, const char* const* argv);
extern const char* const usageText;
// What --help adds after the usage: requests, environment, exit status.
extern const char* const helpText;

} // namespace corvane::vdriver
