#pragma once
// The driver link's errors: no driver, a device that is not the driver's, macOS's multitouch
// driver missing below it, a failed IOKit call, a helper not signed to use the driver.
#include "CorvaneInput/base/Error.h"
#include "CorvaneInput/driver/IOKit.h"

#include <string>

namespace corvane {

class NativeDeviceError : public Error {
public:
    enum class Case { notFound, unexpectedIdentity, nativeNotReady, io, notEntitled };

    static NativeDeviceError notFound(const std::string& service);
    static NativeDeviceError unexpectedIdentity(const std::string& service);
    static NativeDeviceError nativeNotReady(const std::string& service);
    static NativeDeviceError io(const std::string& operation, iokit::IOReturn code);
    static NativeDeviceError notEntitled();

    Case which() const { return which_; }
    const std::string& service() const { return service_; }      // notFound, unexpectedIdentity, nativeNotReady
    const std::string& operation() const { return operation_; }  // io
    iokit::IOReturn code() const { return code_; }                // io

private:
    NativeDeviceError(Case which, std::string text, std::string service, std::string operation, iokit::IOReturn code);
    Case which_;
    std::string service_;
    std::string operation_;
    iokit::IOReturn code_ = 0;
};

} // namespace corvane
