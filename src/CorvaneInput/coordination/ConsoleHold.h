#pragma once
// The setup app's hold on the bridge console: "console-hold" in the state directory names the
// holder's process id. The setup app takes and releases it; the helper only tests it, and
// lets go of the console while a live process of this user's holds it. Nothing here fails:
// a hold that cannot be read counts as none.
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::ConsoleHold {

std::string url();
// True when the file names a live process that can be the user's setup app: not this
// process, not pid 1, not a zombie, the user's own, and the file written since the system
// started. Anything else is a hold left behind whose pid now names another process.
bool isHeld();
// The process id of that live holder; none when isHeld() is false.
std::optional<std::int32_t> holder();
// Declares the caller's hold and waits up to `wait` seconds for the helper to let go.
bool take(double wait);
void release();

} // namespace corvane::ConsoleHold
