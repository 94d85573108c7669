#pragma once
// What a run needs of a virtual device: forward a checked frame, let go of everything held.
// The driver's devices are one kind; tests and benchmarks give their own.
#include "CorvaneInput/stream/PointerFrame.h"

namespace corvane {

class PointerEndpoint {
public:
    virtual ~PointerEndpoint() = default;
    // `frame` is of this endpoint's device. Throws NativeDeviceError when the driver refuses it.
    virtual void send(const PointerFrame& frame) = 0;
    // Leaves nothing held on the device.
    virtual void reset() = 0;
    // Whether the kernel's own driver takes the reports (Linux's uhid devices), not the product's.
    virtual bool kernelDriven() const { return false; }
    // A descriptor on which the device's driver asks something of it, for the loop to poll; -1
    // when it asks nothing. `serve` answers what was asked, without waiting.
    virtual int requestDescriptor() const { return -1; }
    virtual void serve() {}
};

} // namespace corvane
