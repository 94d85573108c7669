#include "CorvaneInput/base/Version.h"

namespace corvane {

std::string versionLine(const std::string& program) {
    std::string line = program + " " + projectVersion;
    if (*projectBuild != '\0') line += std::string(" (build ") + projectBuild + ")";
    return line;
}

} // namespace corvane
