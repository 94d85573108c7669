#include "CorvaneInputCLI/runtime/DeviceLane.h"

#include "CorvaneInput/driver/NativeMouseDevice.h"
#include "CorvaneInput/driver/NativeTrackpadDevice.h"
#include "CorvaneInput/platform/Platform.h"

namespace corvane {

void DeviceLane::letGo() {
    // Disarmed first: a reset the driver refuses must not leave the lane forwarding.
    armed = false;
    lastTime.reset();
    if (endpoint) endpoint->reset();
}

EndpointFactory EndpointFactory::native() {
    if (auto kernel = platform::kernelPointerDevices()) return {kernel->trackpad, kernel->mouse};
    return {[] { return std::unique_ptr<PointerEndpoint>(new NativeTrackpadDevice()); },
            [] { return std::unique_ptr<PointerEndpoint>(new NativeMouseDevice()); }};
}

DeviceEndpoints DeviceEndpoints::open(const EndpointFactory& factory, bool dryRun) {
    DeviceEndpoints endpoints;
    if (dryRun) return endpoints;
    if (factory.trackpad) endpoints.trackpad = factory.trackpad();
    if (factory.mouse) {
        try {
            endpoints.mouse = factory.mouse();
        } catch (const std::exception&) {
            // The helper runs without a virtual mouse.
        }
    }
    return endpoints;
}

} // namespace corvane
