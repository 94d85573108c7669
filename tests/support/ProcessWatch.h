#pragma once
// Another process watched from outside through /proc (Linux): its state, the processor time it
// used, its children, and a console ownership probe (lsof) caught and frozen as it runs.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace corvane::testing {

// A test that watches processes through /proc is skipped where there is none (macOS).
class ProcFilesystem : public ::testing::Environment {
    void SetUp() override {
        if (!std::filesystem::exists("/proc/self/stat"))
            GTEST_SKIP() << "This test watches processes through /proc, which this system does not have.";
    }
};
inline const ::testing::Environment* const procFilesystem =
    ::testing::AddGlobalTestEnvironment(new ProcFilesystem);

// Whether `condition` holds within `timeout`, looking every 10 ms.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::string procText(pid_t pid, const std::string& name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The fields of /proc/PID/stat after the command's closing parenthesis: [0] is the state
// letter (T once stopped), [11] and [12] the user and system time in clock ticks.
inline std::vector<std::string> statFields(pid_t pid) {
    const std::string stat = procText(pid, "stat");
    const auto end = stat.rfind(") ");
    std::vector<std::string> fields;
    if (end == std::string::npos) return fields;
    std::istringstream rest(stat.substr(end + 2));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

inline char processState(pid_t pid) {
    const auto fields = statFields(pid);
    return fields.empty() ? '?' : fields[0][0];
}

// User and system time so far.
inline std::chrono::milliseconds processorTime(pid_t pid) {
    const auto fields = statFields(pid);
    if (fields.size() < 13) return std::chrono::milliseconds(0);
    const long ticks = std::stol(fields[11]) + std::stol(fields[12]);
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

inline bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Catches `parent`'s console ownership probe (lsof) within `timeout` and freezes it, as an lsof
// hung on an unreachable network mount; its pid, or none if no probe could be caught.
inline std::optional<pid_t> freezeOwnershipProbe(pid_t parent, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::istringstream pids(procText(parent, "task/" + std::to_string(parent) + "/children"));
        pid_t probe = 0;
        // Only once it runs lsof: stopped before its exec, the child would hold up the spawn
        // itself, which no hung lsof can do.
        if (pids >> probe && procText(probe, "comm") == "lsof\n" && kill(probe, SIGSTOP) == 0 &&
            eventually([&] { return processState(probe) == 'T'; }, std::chrono::milliseconds(200)))
            return probe;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
}

} // namespace corvane::testing
