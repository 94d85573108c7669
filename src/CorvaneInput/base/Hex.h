#pragma once
// Byte strings as lower-case hexadecimal text, the form the simulated IOKit's wire uses for
// commands and status blocks.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

std::string hexText(std::span<const std::uint8_t> bytes);
// Pairs of hexadecimal digits, either case; none for an odd length or any other character.
std::optional<std::vector<std::uint8_t>> hexBytes(std::string_view text);

} // namespace corvane
