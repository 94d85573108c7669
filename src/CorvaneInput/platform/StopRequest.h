#pragma once
// Whether the process has been asked to stop. The front end's stop handler records the
// request; the library's few waits that can last (the console's ownership check, calls to the
// driver) ask, so that a stop request ends them instead of waiting out a hung peer.
namespace corvane {

using StopCheck = bool (*)();

// Installs the question the library asks; nullptr: no stop is ever requested.
void setStopCheck(StopCheck check);
bool stopRequested();

} // namespace corvane
