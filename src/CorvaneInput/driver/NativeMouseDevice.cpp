#include "CorvaneInput/driver/NativeMouseDevice.h"

namespace corvane {

NativeMouseDevice::NativeMouseDevice() : device_({serviceName, serialNumber, vendorId, productId}) {
    connection_.send(neutralCommand, DriverConnection::Device::mouse);
    multitouch_ = device_.hasNativeDevice(1.0);
}

NativeMouseDevice::~NativeMouseDevice() {
    // The last neutral command of a device that goes away; nothing is left to report a failure to.
    try {
        reset();
    } catch (...) {
    }
}

FrameCommand NativeMouseDevice::encode(const PointerFrame& frame) { return {frameCommand, frame.payload()}; }

void NativeMouseDevice::send(const PointerFrame& frame) {
    connection_.send(encode(frame).bytes(), DriverConnection::Device::mouse);
}

void NativeMouseDevice::reset() { connection_.send(neutralCommand, DriverConnection::Device::mouse); }

} // namespace corvane
