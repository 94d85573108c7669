#pragma once
// The process entry's own step: fresh process-wide state before a mode runs.
namespace corvane {

// Clears the stop request and takes the executable's identity, before anything can replace it.
void resetProcessState();

} // namespace corvane
