#pragma once
// Fault tests watch the helper from outside through /proc: its descriptors, children, state,
// processor time and file flags. Where there is no /proc (macOS) a file that includes this
// skips all its tests; the unit tests and the other end-to-end tests run there.
#include <filesystem>
#include <gtest/gtest.h>

namespace corvane::testing {

class ProcFilesystem : public ::testing::Environment {
    void SetUp() override {
        if (!std::filesystem::exists("/proc/self/fd"))
            GTEST_SKIP() << "The fault tests read /proc, which this system does not have.";
    }
};
inline const ::testing::Environment* const procFilesystem =
    ::testing::AddGlobalTestEnvironment(new ProcFilesystem);

} // namespace corvane::testing
