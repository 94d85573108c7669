/*
 * Turns a trace into verdicts comparable between runs: reads the file whole, drops lines lacking a
 * verdict and masks the varying figures.
 */
#include "support/TraceVerdicts.h"

#include <fstream>
#include <regex>

namespace corvane::testing {

std::vector<std::string> fileLines(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty list, not an error.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> verdicts(const std::filesystem::path& trace) {
    static const std::regex moment(R"(late -?[0-9.]+ ms|(by|came|record) [0-9.]+ ms|token [0-9]+ expected, got [0-9]+)");
    std::vector<std::string> result;
    for (const auto& line : fileLines(trace)) {
        const auto arrow = line.find(" => ");
        if (line.find(" < ") == std::string::npos || arrow == std::string::npos) continue;
        // The words go with the figure: "late -1.5 ms" becomes "#", not "late #".
        result.push_back(std::regex_replace(line.substr(arrow + 4), moment, "#"));
    }
    return result;
}

} // namespace corvane::testing
