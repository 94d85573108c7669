/*
 * Resets the stop flag and the stored executable identity, both shared by the whole process.
 */
#include "CorvaneInputCLI/process/Process.h"

#include "CorvaneInputCLI/process/ExecutableIdentity.h"
#include "CorvaneInputCLI/process/StopSignal.h"

namespace corvane {

void resetProcessState() {
    stopSignal = 0;
    startedFrom = executableIdentity();
}

} // namespace corvane
