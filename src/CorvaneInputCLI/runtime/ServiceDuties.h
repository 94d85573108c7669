#pragma once
// What a run does for the service that started it: publish that it forwards, give the console
// up when the setup app holds it, and end when the helper was updated or its state directory
// is another service's. A foreground run has none.
#include "CorvaneInput/coordination/HelperStatus.h"

#include <cstdint>
#include <string_view>

namespace corvane {

// What the service says when its executable was replaced; a run it ends so says why too.
constexpr std::string_view updatedNotice = "Corvane was updated; restarting the helper.";

class ServiceDuties {
public:
    enum class Standing : std::uint8_t {
        carryOn,
        updated,   // the executable was replaced: the run ends, and the service with it
        handedOver,  // another service took the state directory over: the run ends quietly
    };

    virtual ~ServiceDuties() = default;
    // The run forwards: the status the setup app should see.
    virtual void running(const HelperStatus& status) = 0;
    // Asked every 100 ms: whether the setup app holds the console.
    virtual bool consoleHeld() = 0;
    // Asked about once a second.
    virtual Standing check() = 0;
};

} // namespace corvane
