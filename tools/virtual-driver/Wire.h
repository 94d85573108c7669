#pragma once
// The text forms of the simulated IOKit's wire: byte strings as hexadecimal, IOReturn codes
// as numbers or names, and the unsigned numbers of command-line options.
#include "CorvaneInput/base/Hex.h"
#include "CorvaneInput/driver/IOKit.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::vdriver {

using iokit::IOReturn;
using iokit::ServiceId;

// Decimal or 0x-hexadecimal, the whole text.
std::optional<std::uint64_t> unsignedNumber(std::string_view text);

// A code given as a signed or unsigned 32-bit number, as "0x..." or "-..." text, or by its
// name ("kIOReturnNotPermitted"). None for anything else.
std::optional<IOReturn> returnCodeFromText(std::string_view text);
std::optional<IOReturn> returnCode(const nlohmann::json& value);

// A JSON number that is a non-negative integer.
std::optional<std::uint64_t> unsignedValue(const nlohmann::json& value);

} // namespace corvane::vdriver
