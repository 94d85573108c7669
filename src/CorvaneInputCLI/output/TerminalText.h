#pragma once
// Text from the bridge on its way to a terminal: the bridge may print anything, and no byte of
// it may steer the terminal it is shown on.
#include <string>
#include <string_view>

namespace corvane {

// Whether a character steers the terminal rather than shows: the C0 controls and DEL, the C1
// controls (U+0080 to U+009F, such as CSI) and the bidirectional overrides and isolates
// (U+202A to U+202E, U+2066 to U+2069), which can make a line read as something it is not.
bool steersTerminal(char32_t c);

// `line` (UTF-8) without the characters that steer the terminal.
std::string printable(std::string_view line);

// `text` in the recording's escaped form, with the bytes of the characters that steer the
// terminal escaped too ("\xNN" each), so that every byte of it shows as it is.
std::string escapedForTerminal(std::string_view text);

} // namespace corvane
