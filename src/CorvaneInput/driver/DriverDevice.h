#pragma once
// One driver-published virtual device, found by name and checked by its identity.
#include "CorvaneInput/driver/IOKit.h"
#include "CorvaneInput/driver/NativeDeviceError.h"

#include <cstdint>
#include <string>

namespace corvane {

class DriverDevice {
public:
    struct Identity {
        std::string serviceName;
        std::string serialNumber;
        std::int64_t vendorId;
        std::int64_t productId;
    };

    explicit DriverDevice(const Identity& identity);  // throws NativeDeviceError
    // True once macOS's multitouch driver is attached below the service; false when time runs out.
    bool hasNativeDevice(double withinSeconds);
    iokit::ServiceId service() const { return service_; }

private:
    iokit::ServiceId service_ = 0;
};

} // namespace corvane
