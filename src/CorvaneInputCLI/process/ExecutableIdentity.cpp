/*
 * Each call asks the platform for the path and then the file's identity; without a path there is
 * none.
 */
#include "CorvaneInputCLI/process/ExecutableIdentity.h"

#include "CorvaneInput/platform/Platform.h"

namespace corvane {

std::optional<ExecutableIdentity> startedFrom;

std::optional<ExecutableIdentity> executableIdentity() {
    auto path = platform::executablePath();
    if (!path) return std::nullopt;
    return platform::fileIdentity(*path);
}

} // namespace corvane
