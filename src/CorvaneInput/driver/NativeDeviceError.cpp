#include "CorvaneInput/driver/NativeDeviceError.h"

#include <cstdio>

namespace corvane {

namespace {

std::string ioText(const std::string& operation, iokit::IOReturn code) {
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "0x%08x (%d)", static_cast<unsigned>(static_cast<std::uint32_t>(code)),
                  static_cast<int>(code));
    return operation + " failed: IOReturn " + numbers + ": " + iokit::returnText(code).value_or("unknown error");
}

} // namespace

NativeDeviceError::NativeDeviceError(Case which, std::string text, std::string service, std::string operation,
                                     iokit::IOReturn code)
    : Error(std::move(text)), which_(which), service_(std::move(service)), operation_(std::move(operation)),
      code_(code) {}

NativeDeviceError NativeDeviceError::notFound(const std::string& service) {
    return {Case::notFound,
            "The Corvane driver is not installed, not active, or older than this helper (no " + service + ")",
            service, {}, 0};
}

NativeDeviceError NativeDeviceError::unexpectedIdentity(const std::string& service) {
    return {Case::unexpectedIdentity, service + " does not have the wired device's vendor and product IDs", service,
            {}, 0};
}

NativeDeviceError NativeDeviceError::nativeNotReady(const std::string& service) {
    return {Case::nativeNotReady,
            "macOS did not attach its multitouch driver (AppleMultitouchDevice) to " + service + " within 3 seconds",
            service, {}, 0};
}

NativeDeviceError NativeDeviceError::io(const std::string& operation, iokit::IOReturn code) {
    return {Case::io, ioText(operation, code), {}, operation, code};
}

NativeDeviceError NativeDeviceError::notEntitled() {
    return {Case::notEntitled,
            "macOS refused the helper's connection to the driver: this copy of Corvane is not signed to use it", {},
            {}, 0};
}

} // namespace corvane
