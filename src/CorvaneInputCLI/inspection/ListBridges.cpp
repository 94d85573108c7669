#include "CorvaneInputCLI/inspection/ListBridges.h"

#include "CorvaneInput/bridge/BridgeSerialPort.h"
#include "CorvaneInput/coordination/BridgeDiscovery.h"
#include "CorvaneInput/coordination/ConsoleHold.h"
#include "CorvaneInput/coordination/HelperStatus.h"
#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInputCLI/output/StandardStreams.h"
#include "CorvaneInputCLI/process/StopSignal.h"

#include <cinttypes>
#include <cstdio>

namespace corvane {

namespace {

// Whether a console can be used now. The setup app's hold covers every bridge, and while it
// stands no console is opened here at all: the setup app may be in the middle of its work.
std::string availability(const std::string& path, bool held, std::uint64_t deadline) {
    if (held) return "held by the setup app";
    try {
        return BridgeSerialPort::isBusy(path, deadline) ? "busy" : "free";
    } catch (const std::exception& error) {
        return std::string("unknown (") + error.what() + ")";
    }
}

} // namespace

int listBridges() {
    const auto consoles = BridgeConsole::consoles();
    if (consoles.empty()) {
        // Where the registry is reached through a socket, a dead socket hides every bridge: the
        // cause first.
        if (auto problem = platform::iokitSocketProblem()) diagnostic("CorvaneInput: " + *problem, true);
        diagnostic("CorvaneInput: No bridge is connected to this Mac.", true);
        return 1;
    }
    const bool held = ConsoleHold::isHeld();
    // A stop request ends the probe under way, its lsof included, and the listing.
    installStopHandlers();
    // One probe's limit for all of them: a hung lsof must not cost it once per bridge.
    const std::uint64_t deadline = BridgeSerialPort::probeDeadline();
    for (const auto& console : consoles) {
        // Registry ids in hexadecimal, as ioreg shows them.
        char id[24];
        std::snprintf(id, sizeof id, "0x%" PRIx64, console.id);
        const std::string standing = availability(console.path, held, deadline);
        if (stopSignal != 0) return 1;
        diagnostic(console.path + "  id " + id + "  " + standing);
    }
    return 0;
}

} // namespace corvane
