/*
 * Sorts a caught exception by its dynamic type into a Failure, then words that Failure for
 * standard error. The type decides the published state and whether the bridge may be at fault; a
 * type not recognised here keeps the defaults, searching and the bridge.
 */
#include "CorvaneInputCLI/process/Failure.h"

#include "CorvaneInput/bridge/BridgeSerialPort.h"
#include "CorvaneInput/driver/NativeDeviceError.h"
#include "CorvaneInput/driver/uhid/UhidDevice.h"
#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInputCLI/process/RuntimeError.h"

namespace corvane {

Failure Failure::of(const std::exception& error) {
    using State = HelperStatus::State;
    // A yielded state is the one RuntimeError not laid to the bridge.
    if (const auto* runtime = dynamic_cast<const RuntimeError*>(&error))
        return {.state = runtime->state(),
                .description = runtime->description(),
                .bridge = runtime->state() != State::yielded};
    if (const auto* port = dynamic_cast<const PortError*>(&error))
        return {.state = port->busy() ? State::consoleBusy : State::searching,
                .description = port->description(),
                .owners = port->owners()};
    // Only this case sets `driver`, which makes lines() look at the IOKit socket.
    if (const auto* device = dynamic_cast<const NativeDeviceError*>(&error))
        return {.state = device->which() == NativeDeviceError::Case::notEntitled ? State::refused : State::noDriver,
                .description = device->description(),
                .driver = true,
                .bridge = false};
    if (const auto* kernel = dynamic_cast<const UhidError*>(&error))
        return {.state = State::noDriver, .description = kernel->description(), .bridge = false};
    return {.description = error.what()};
}

std::vector<std::string> Failure::lines() const {
    // The cause first: read after it, the missing driver it explains is plain.
    std::vector<std::string> lines;
    // The socket is examined when the lines are made, not when the error was caught, so the answer
    // describes that later moment.
    if (driver)
        if (auto problem = platform::iokitSocketProblem()) lines.push_back("CorvaneInput: " + *problem);
    lines.push_back("CorvaneInput: " + description);
    if (!owners.empty()) lines.push_back("CorvaneInput: " + owners);
    return lines;
}

} // namespace corvane
