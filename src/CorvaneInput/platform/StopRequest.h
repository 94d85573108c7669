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

// Every wait of the ending after a stop shares one deadline: the console's ownership check cut
// short, the last word to the bridge, the driver's clean-up and the writers' grace one after
// another end within the second a service manager waits before it kills. A call to the driver
// already waiting when the stop came gets its own grace first.
inline constexpr std::uint64_t endingBudgetNanos = 600'000'000;
// The ending begins now, if a stop was requested and it has not begun yet.
void beginEnding();
// What a wait of `graceNanos` may take now: all of it until the ending began, then no more than
// is left until its deadline.
std::uint64_t endingGrace(std::uint64_t graceNanos);

} // namespace corvane
