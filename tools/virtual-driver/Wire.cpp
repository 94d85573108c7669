/*
 * Turns text and JSON values into 32-bit codes or unsigned 64-bit numbers, giving nullopt for
 * whatever doesn't fit completely. Text codes are matched against the name table first, then read
 * as negative decimal, then through unsignedNumber; JSON strings join that same path. Numeric
 * codes all end in fromWide, which keeps their low 32 bits. No state is kept between calls.
 */
#include "Wire.h"

#include <charconv>
#include <climits>
#include <utility>

namespace corvane::vdriver {

namespace {

constexpr std::pair<std::string_view, IOReturn> codeNames[] = {
    {"kIOReturnSuccess", iokit::kIOReturnSuccess},
    {"kIOReturnError", iokit::kIOReturnError},
    {"kIOReturnNotPrivileged", iokit::kIOReturnNotPrivileged},
    {"kIOReturnBadArgument", iokit::kIOReturnBadArgument},
    {"kIOReturnUnsupported", iokit::kIOReturnUnsupported},
    {"kIOReturnNotOpen", iokit::kIOReturnNotOpen},
    {"kIOReturnBusy", iokit::kIOReturnBusy},
    {"kIOReturnNotPermitted", iokit::kIOReturnNotPermitted},
    {"kIOReturnUnderrun", iokit::kIOReturnUnderrun},
    {"kIOReturnNotFound", iokit::kIOReturnNotFound},
};

std::optional<IOReturn> fromWide(long long value) {
    // Signed and unsigned spellings of one bit pattern are both accepted: -1 and 4294967295 each
    // give 0xFFFFFFFF.
    if (value < INT32_MIN || value > static_cast<long long>(UINT32_MAX)) return std::nullopt;
    return static_cast<IOReturn>(static_cast<std::uint32_t>(value));
}

} // namespace

std::optional<std::uint64_t> unsignedNumber(std::string_view text) {
    int base = 10;
    // A bare "0x" stays decimal, so parsing stops at the x and the text is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The end check refuses trailing characters, as in "12ab"; the error check catches overflow
    // and signs.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<IOReturn> returnCodeFromText(std::string_view text) {
    for (const auto& [name, code] : codeNames)
        if (text == name) return code;
    if (!text.empty() && text[0] == '-') {
        long long value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
        return fromWide(value);
    }
    auto value = unsignedNumber(text);
    if (!value || *value > UINT32_MAX) return std::nullopt;
    return fromWide(static_cast<long long>(*value));
}

std::optional<IOReturn> returnCode(const nlohmann::json& value) {
    if (value.is_string()) return returnCodeFromText(value.get<std::string>());
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        // Must precede the cast: 2^64-1 would become -1 and pass fromWide's range check.
        if (number > UINT32_MAX) return std::nullopt;
        return fromWide(static_cast<long long>(number));
    }
    if (value.is_number_integer()) return fromWide(value.get<long long>());
    return std::nullopt;
}

std::optional<std::uint64_t> unsignedValue(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<long long>() >= 0) return value.get<std::uint64_t>();
    return std::nullopt;
}

} // namespace corvane::vdriver
