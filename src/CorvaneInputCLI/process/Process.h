#pragma once
// What the front end's modes share: the process-wide globals, the front end's error value and
// the stop-signal handler.
#include "CorvaneInput/base/Error.h"
#include "CorvaneInputCLI/process/RuntimeError.h"
#include "CorvaneInput/coordination/HelperStatus.h"
#include "CorvaneInputCLI/output/StandardStreams.h"

#include <array>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

using ExecutableIdentity = std::array<std::uint64_t, 4>;

// 0 until a stop was requested, then the number of the last stop signal.
extern volatile std::sig_atomic_t stopSignal;
// The executable's identity when the process started.
extern std::optional<ExecutableIdentity> startedFrom;


// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that nothing the
// process opens later (the driver's connection, the console) becomes a standard stream.
void openStandardDescriptors();

// Device, inode, modification time in seconds and size of the running executable.
std::optional<ExecutableIdentity> executableIdentity();

// The stop handler: stores the signal number in stopSignal.
extern "C" void stopped(int signal);
// Installs `stopped` for SIGINT, SIGTERM and SIGHUP and ignores SIGPIPE.
void installStopHandlers();

// Resets the globals as the process entry does.
void resetProcessState();

// "keyboard", "trackpad" or "mouse": the kinds the bridge can pair, matched exactly.
bool isPairKind(std::string_view kind);

// Parses the command line and runs one mode; returns the exit status.
int launch(int argc, char** argv);

} // namespace corvane
