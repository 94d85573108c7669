#pragma once
// The driver's virtual mouse: validated mouse frames go to it on the mouse's selector, and the
// neutral command lets go of everything. It works without macOS's multitouch driver below it,
// which only its multitouch reports need.
#include "CorvaneInput/driver/DriverConnection.h"
#include "CorvaneInput/driver/DriverDevice.h"
#include "CorvaneInput/driver/FrameCommand.h"
#include "CorvaneInput/driver/PointerEndpoint.h"

#include <cstdint>

namespace corvane {

class NativeMouseDevice : public PointerEndpoint {
public:
    static constexpr const char* serviceName = "CorvaneVirtualMouse";
    static constexpr const char* serialNumber = "Corvane-DriverKit-Mouse";
    static constexpr std::int64_t vendorId = 1452;
    static constexpr std::int64_t productId = 803;
    static constexpr std::uint8_t neutralCommand[3] = {0xFE, 0x43, 0x56};
    static constexpr std::uint8_t frameCommand[4] = {0xFC, 0x43, 0x56, 0x12};

    NativeMouseDevice();  // throws NativeDeviceError
    ~NativeMouseDevice() override;

    // The frame command for a mouse frame.
    static FrameCommand encode(const PointerFrame& frame);
    void send(const PointerFrame& frame) override;
    void reset() override;
    bool multitouch() const { return multitouch_; }

private:
    DriverDevice device_;
    DriverConnection connection_;
    bool multitouch_ = false;
};

} // namespace corvane
