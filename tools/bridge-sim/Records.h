#pragma once
// The helper's own checks applied to a report before the firmware prints it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvane::bridgesim {

// Why the helper would refuse this report (record grammar, then the device's report rules),
// or nothing when it passes. `held` receives whether the report holds anything.
std::optional<std::string> reportProblem(std::uint8_t kind, std::uint8_t id, std::span<const std::uint8_t> bytes,
                                         bool* held = nullptr);

} // namespace corvane::bridgesim
