#pragma once
// Connected bridges, found by the USB identity of the device above each serial port: through
// IOKit (macOS, and Linux's stand-in under CORVANE_IOKIT_SOCKET) or through sysfs (Linux).
// Asked once per pass of the service; it never fails, and a port whose properties cannot be
// read is left out.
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
// The ttys of `sysfs`/class/tty that are a bridge's USB ACM console, as /dev/ttyACM* paths,
// sorted by path. The id stays with the bridge: from its USB serial number, or where it has
// none from the USB port it is plugged into.
std::vector<Console> consolesInSysfs(const std::string& sysfs);

} // namespace corvane::BridgeConsole
