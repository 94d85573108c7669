#pragma once
// The project's version, and the build it came from when it was built from a git checkout.
#include <string>

namespace corvane {

extern const char* const projectVersion;  // "1.0.0"
extern const char* const projectBuild;    // git describe at build time; empty outside a checkout

// "PROGRAM VERSION (build BUILD)", or "PROGRAM VERSION" when the build is not known.
std::string versionLine(const std::string& program);

} // namespace corvane
