#pragma once
// The narrow slice of IOKit that the driver link and bridge discovery use. Its one unit
// (IOKit-darwin.cpp) calls IOKit itself on macOS, and the same C interface of the project's
// Linux stand-in of IOKit elsewhere. Tests may install an in-process fake with setRegistry.
//
// Services travel as registry entry ids, so no IOKit object outlives a call: the unit
// looks an id up again each time, and an entry that went away is simply not found.
// IOKit-darwin.cpp includes this header before Apple's, whose IOReturn macros carry the same
// names and values as the constants below.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace corvane::iokit {

using IOReturn = std::int32_t;
using ServiceId = std::uint64_t;  // the registry entry id

constexpr IOReturn kIOReturnSuccess = 0;
constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xe00002bc);
constexpr IOReturn kIOReturnNotPrivileged = static_cast<IOReturn>(0xe00002c1);
constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xe00002c2);
constexpr IOReturn kIOReturnUnsupported = static_cast<IOReturn>(0xe00002c7);
constexpr IOReturn kIOReturnNotOpen = static_cast<IOReturn>(0xe00002cd);
constexpr IOReturn kIOReturnBusy = static_cast<IOReturn>(0xe00002d5);
constexpr IOReturn kIOReturnNotPermitted = static_cast<IOReturn>(0xe00002e2);
constexpr IOReturn kIOReturnUnderrun = static_cast<IOReturn>(0xe00002e7);
constexpr IOReturn kIOReturnNotFound = static_cast<IOReturn>(0xe00002f0);

// A registry property: missing (monostate), string, integer or boolean.
using Property = std::variant<std::monostate, std::string, std::int64_t, bool>;

// An entry below a service, and whether it conforms to the class that was asked about.
struct Descendant {
    ServiceId id = 0;
    bool conforms = false;
};

// One open user-client connection; destroying it closes the connection.
class UserClient {
public:
    virtual ~UserClient() = default;
    // A structure call: `output` receives what the driver returned (at most outputSize bytes).
    virtual IOReturn call(std::uint32_t selector, std::span<const std::uint8_t> input, std::size_t outputSize,
                          std::vector<std::uint8_t>& output) = 0;
};

class Registry {
public:
    virtual ~Registry() = default;
    // Name and class matching: a non-zero result stands for a failing matching call.
    virtual IOReturn matchName(const std::string& name, std::vector<ServiceId>& services) = 0;
    virtual IOReturn matchClass(const std::string& className, std::vector<ServiceId>& services) = 0;
    // A property of the entry itself.
    virtual Property property(ServiceId service, const std::string& key) = 0;
    // The entry, then its parents nearest first.
    virtual Property searchProperty(ServiceId service, const std::string& key) = 0;
    // Every entry below the service, depth first, each checked against `className`.
    // A non-zero result: no iterator.
    virtual IOReturn descendants(ServiceId service, const std::string& className,
                                 std::vector<Descendant>& entries) = 0;
    // Opens a user client of the service with the given type.
    virtual IOReturn open(ServiceId service, std::uint32_t type, std::unique_ptr<UserClient>& client) = 0;
};

// The registry in use: the platform's, unless a test installed its own.
Registry& registry();
// Installs a registry for tests; nullptr restores the platform's. Not owned.
void setRegistry(Registry* replacement);
// The platform's registry: IOKit-darwin.cpp.
Registry& platformRegistry();
// The platform's own text for a code (mach_error_string on a Mac); null when it has none.
const char* platformReturnText(IOReturn code);

// The system's text for a code, or none when it has no text.
std::optional<std::string> returnText(IOReturn code);

} // namespace corvane::iokit
