#pragma once
// "--driver-status" and "--inspect neutral|watchdog [--mouse]".
#include <string>
#include <vector>

namespace corvane {

// arguments: the whole list after the program path. Throws RuntimeError or NativeDeviceError.
void inspect(const std::vector<std::string>& arguments);

} // namespace corvane
