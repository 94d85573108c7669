#pragma once
// Connected bridges, found through IOKit by the USB identity of the device above each serial
// port. Asked once per pass of the service; it never fails, and a port whose properties
// cannot be read is left out.
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::BridgeConsole {

struct Console {
    std::string path;
    std::uint64_t id = 0;
    bool operator==(const Console&) const = default;
};
constexpr std::int64_t vendorId = 0x05AC;
constexpr std::int64_t productId = 0x0321;
// Sorted by path (stable); empty when there are none or IOKit cannot be asked.
std::vector<Console> consoles();

} // namespace corvane::BridgeConsole
