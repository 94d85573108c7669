#pragma once
// The stand-in's own addition, which a Mac has no counterpart of: why its registry cannot be
// reached. Without the socket the registry is simply empty, which otherwise looks like a
// missing driver or bridge.
#include <optional>
#include <string>

namespace corvane::linuxiokit {

// One line on why the socket named by CORVANE_IOKIT_SOCKET cannot be reached (unset, no such
// file, refused) or is not used (another user could serve it: its directory is not this user's
// alone, or another user's process bound it); none when it can, or when this process cannot
// even look.
std::optional<std::string> socketProblem();

} // namespace corvane::linuxiokit
