#pragma once
// Where a run's commands to the bridge go: the console's backlog, and whoever watches the run.
#include <string_view>

namespace corvane {

class BridgeCommands {
public:
    virtual ~BridgeCommands() = default;
    // One command, without its LF. Throws PortError when the console's backlog is full.
    virtual void send(std::string_view command) = 0;
};

} // namespace corvane
