#include "CorvaneInput/driver/NativeTrackpadDevice.h"

namespace corvane {

NativeTrackpadDevice::NativeTrackpadDevice() : device_({serviceName, serialNumber, vendorId, productId}) {
    connection_.send(neutralCommand, DriverConnection::Device::trackpad);
    if (!device_.hasNativeDevice(3.0)) throw NativeDeviceError::nativeNotReady(serviceName);
}

NativeTrackpadDevice::~NativeTrackpadDevice() {
    // The last neutral frame of a device that goes away; nothing is left to report a failure to.
    try {
        reset();
    } catch (...) {
    }
}

FrameCommand NativeTrackpadDevice::encode(const PointerFrame& frame) { return {frameCommand, frame.payload()}; }

void NativeTrackpadDevice::send(const PointerFrame& frame) {
    connection_.send(encode(frame).bytes(), DriverConnection::Device::trackpad);
    // Keep the time field for the next neutral frame, without the button and the low bits.
    const auto payload = frame.payload();
    neutralHeader_ = {static_cast<std::uint8_t>(payload[0] & 0xF8), payload[1], payload[2]};
}

void NativeTrackpadDevice::reset() {
    // The header alone is a frame without contacts and without the button.
    const auto header = neutralHeader_;
    send(PointerFrame::trackpad(header));
}

} // namespace corvane
