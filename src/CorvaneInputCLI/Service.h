#pragma once
// The long-lived background service: discovers the bridge, runs one Runtime per attempt,
// publishes its state and retries.
#include "CorvaneInputCLI/RunObserver.h"

#include <optional>
#include <string>

namespace corvane {

// Returns when a stop signal arrived, a run quit, or the executable was replaced.
// Every run is watched by `watchers`.
void serve(const std::optional<std::string>& port, bool dryRun, const RunWatchers& watchers = {});

} // namespace corvane
