#pragma once
// Files of the checkout that tests read; for test targets built with CORVANE_SOURCE_DIR.
#include <filesystem>

namespace corvane::testing {

// The console recordings shipped with the tests.
inline const std::filesystem::path shippedRecordings =
    std::filesystem::path(CORVANE_SOURCE_DIR) / "tests" / "data" / "recordings";

} // namespace corvane::testing
