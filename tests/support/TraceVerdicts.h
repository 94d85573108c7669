#pragma once
// Reading a trace the way the shipped recordings' files record it.
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

// The file's lines, without their terminators.
std::vector<std::string> fileLines(const std::filesystem::path& path);

// The verdict on each console line of a trace, less the figures the shipped files leave out
// (they were made live, where lateness and the moment's tokens vary).
std::vector<std::string> verdicts(const std::filesystem::path& trace);

} // namespace corvane::testing
