#pragma once
// Whether the process has been asked to stop. The front end's stop handler records the
// request; the library's few waits that can last (the console's ownership check, calls to the
// driver) ask, so that a stop request ends them instead of waiting out a hung peer.
#include <cstdint>

namespace corvane {

using StopCheck = bool (*)();

// Installs the question the library asks; nullptr: no stop is ever requested.
void setStopCheck(StopCheck check);
bool stopRequested();

// Every wait of the ending after a stop shares one deadline, fixed when the stop is first
// seen: the driver's clean-up, the last word to the bridge, the writers' grace and the
// console's ownership check one after another still end within the second a service manager
// waits before it kills.
inline constexpr std::uint64_t endingBudgetNanos = 800'000'000;
// What a wait of `graceNanos` may take now: all of it while no stop was requested, else no
// more than is left until the ending's deadline.
std::uint64_t endingGrace(std::uint64_t graceNanos);

} // namespace corvane
