#pragma once
// The long-lived background service: discovers the bridge, runs one Runtime per attempt,
// publishes its state and retries.
#include "CorvaneInputCLI/diagnosis/RunObserver.h"

#include <functional>
#include <optional>
#include <string>

namespace corvane {

// Opens what watches every run (a trace, a recording). The service calls it once, after it
// took the state directory's lock, so that a second service never truncates the first one's
// files; what it throws ends the service.
using OpenWatchers = std::function<RunWatchers()>;

// Returns when a stop signal arrived, a run quit, or the executable was replaced.
void serve(const std::optional<std::string>& port, bool dryRun, const OpenWatchers& openWatchers = {});

} // namespace corvane
