#pragma once
// The driver's virtual trackpad: validated trackpad frames go to it on the trackpad's
// selector, and a neutral frame that keeps the last time field lets go of everything.
#include "CorvaneInput/driver/DriverConnection.h"
#include "CorvaneInput/driver/DriverDevice.h"
#include "CorvaneInput/driver/FrameCommand.h"
#include "CorvaneInput/driver/PointerEndpoint.h"

#include <array>
#include <cstdint>

namespace corvane {

class NativeTrackpadDevice : public PointerEndpoint {
public:
    static constexpr const char* serviceName = "CorvaneVirtualTrackpad";
    static constexpr const char* serialNumber = "Corvane-DriverKit-Trackpad";
    static constexpr std::int64_t vendorId = 1452;
    static constexpr std::int64_t productId = 804;
    static constexpr std::uint8_t neutralCommand[3] = {0xFE, 0x43, 0x56};
    static constexpr std::uint8_t frameCommand[4] = {0xFC, 0x43, 0x56, 0x31};

    NativeTrackpadDevice();  // throws NativeDeviceError
    ~NativeTrackpadDevice() override;

    // The frame command for a trackpad frame.
    static FrameCommand encode(const PointerFrame& frame);
    void send(const PointerFrame& frame) override;
    void reset() override;
    const std::array<std::uint8_t, 3>& neutralHeader() const { return neutralHeader_; }

private:
    std::array<std::uint8_t, 3> neutralHeader_{};
    DriverDevice device_;
    DriverConnection connection_;
};

} // namespace corvane
