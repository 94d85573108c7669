#include "CorvaneInputCLI/process/StopSignal.h"

#include "CorvaneInput/platform/StopRequest.h"

namespace corvane {

volatile std::sig_atomic_t stopSignal = 0;

extern "C" void stopped(int signal) { stopSignal = signal; }

void installStopHandlers() {
    // The library's longer waits end as soon as a stop is requested.
    setStopCheck([] { return stopSignal != 0; });
    std::signal(SIGINT, stopped);
    std::signal(SIGTERM, stopped);
    std::signal(SIGHUP, stopped);
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace corvane
