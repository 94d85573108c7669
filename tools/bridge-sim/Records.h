#pragma once
// The text of the input-stream records the firmware prints, and the helper's own checks
// applied to a report before it goes out.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvane::bridgesim {

std::string readyLine(std::uint32_t token, std::uint64_t time, std::uint32_t sequence);
std::string reportLine(std::uint32_t token, std::uint32_t sequence, std::uint64_t time, std::uint8_t kind,
                       std::uint8_t id, std::span<const std::uint8_t> bytes);
std::string releaseLine(std::uint32_t token, std::uint32_t sequence, std::uint64_t time, std::uint8_t kind);
std::string closedLine(std::uint32_t token);

// Why the helper would refuse this report (record grammar, then the device's report rules),
// or nothing when it passes. `held` receives whether the report holds anything.
std::optional<std::string> reportProblem(std::uint8_t kind, std::uint8_t id, std::span<const std::uint8_t> bytes,
                                         bool* held = nullptr);

} // namespace corvane::bridgesim
