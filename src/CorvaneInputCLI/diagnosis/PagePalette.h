#pragma once
// The analysis page's colours: the devices, the event lines and one mark colour per discard,
// each apart from every other, so that a mark is never read as a device or a line.
#include <span>
#include <string_view>

namespace corvane::pagePalette {

struct Colour {
    std::string_view what;  // a device, a line's kind or a discard's name on the page
    const char* hex;        // "#rrggbb"
};

constexpr const char* trackpad = "#1f77b4";
constexpr const char* mouse = "#ff7f0e";
constexpr const char* connection = "#2ca02c";
constexpr const char* end = "#444444";
constexpr const char* renewal = "#9467bd";
constexpr const char* pause = "#d62728";

// The devices and the event lines.
std::span<const Colour> lines();
// One colour for each discard the page can show, by its name there.
std::span<const Colour> rules();
// The mark's colour of the discard named `name`.
const char* rule(std::string_view name);

} // namespace corvane::pagePalette
