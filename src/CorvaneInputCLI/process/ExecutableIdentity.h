#pragma once
// Which file the helper runs from: an update replaces the executable, and the service, seeing
// another identity, ends so that the service manager starts the new one.
#include <array>
#include <cstdint>
#include <optional>

namespace corvane {

// Device, inode, modification time in seconds and size.
using ExecutableIdentity = std::array<std::uint64_t, 4>;

// The running executable's identity now; none when it cannot be told.
std::optional<ExecutableIdentity> executableIdentity();

// The executable's identity when the process started.
extern std::optional<ExecutableIdentity> startedFrom;

} // namespace corvane
