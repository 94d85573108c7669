#pragma once
// Whether a report the simulator is about to send is one the helper must take, judged by the
// record grammar and the report layouts as the simulator reads them itself.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvane::bridgesim {

// Why the helper must refuse this report (record grammar, then the device's report layout),
// or nothing when it passes. `held` receives whether the report holds anything.
std::optional<std::string> reportProblem(std::uint8_t kind, std::uint8_t id, std::span<const std::uint8_t> bytes,
                                         bool* held = nullptr);

} // namespace corvane::bridgesim
