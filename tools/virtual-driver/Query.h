#pragma once
// Client mode: one request to a running virtual driver, its answer on stdout.
#include <string>

namespace corvane::vdriver {

// Exit status: 0 when the answer's result is 0, 2 for any other result, 1 when no
// answer came (nothing listens, the line is not JSON, or 10 s passed).
int runQuery(const std::string& socket, const std::string& request);

} // namespace corvane::vdriver
