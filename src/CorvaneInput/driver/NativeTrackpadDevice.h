#pragma once
// The driver link: the control user client connection, the driver-published virtual devices
// and the helper's trackpad and mouse endpoints that forward validated reports to them.
#include "CorvaneInput/base/Error.h"
#include "CorvaneInput/driver/IOKit.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace corvane {

struct DriverStatus;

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

// One open connection to the driver's control user client "CorvaneInputControl".
class DriverConnection {
public:
    // The target of a command; the raw value is the user-client selector.
    enum class Device : std::uint32_t { trackpad = 0, mouse = 1 };
    static const char* deviceName(Device device);

    DriverConnection();  // throws NativeDeviceError
    DriverConnection(const DriverConnection&) = delete;
    DriverConnection& operator=(const DriverConnection&) = delete;

    // Sends one command (neutral or frame) on the device's selector. Throws NativeDeviceError::io.
    void send(std::span<const std::uint8_t> bytes, Device device);
    // Reads the driver's status block on selector 2 (defined with DriverStatus).
    DriverStatus status();

private:
    std::unique_ptr<iokit::UserClient> client_;
};

// One driver-published virtual device, found by name and checked by its identity.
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

// What the runtime needs of a virtual device: forward a payload, let go of everything held.
class PointerEndpoint {
public:
    virtual ~PointerEndpoint() = default;
    virtual void send(std::span<const std::uint8_t> payload) = 0;
    virtual void reset() = 0;
};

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

    // Validates the payload as a trackpad report and returns the frame command.
    static std::vector<std::uint8_t> encode(std::span<const std::uint8_t> payload);
    void send(std::span<const std::uint8_t> payload) override;
    void reset() override;
    const std::array<std::uint8_t, 3>& neutralHeader() const { return neutralHeader_; }

private:
    std::array<std::uint8_t, 3> neutralHeader_{};
    DriverDevice device_;
    DriverConnection connection_;
};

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

    static std::vector<std::uint8_t> encode(std::span<const std::uint8_t> payload);
    void send(std::span<const std::uint8_t> payload) override;
    void reset() override;
    bool multitouch() const { return multitouch_; }

private:
    DriverDevice device_;
    DriverConnection connection_;
    bool multitouch_ = false;
};

} // namespace corvane
