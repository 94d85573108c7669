// The native IOKit unit: the seam on IOKit.framework and CoreFoundation. On Linux the same
// unit runs on the project's stand-in of that interface (tools/linux-iokit), which is strict
// about every reference this file takes and gives back.
//
// The seam's header comes first: Apple's IOReturn.h defines kIOReturn... as macros with the
// seam's names and values, and those must not reach the seam's own declarations.
#include "CorvaneInput/driver/IOKit.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <mach/mach.h>
#include <mach/mach_error.h>

#include <cstring>
#include <utility>

namespace corvane::iokit {

namespace {

// One reference to an IOKit object (service, iterator), released once when it goes.
class IOObject {
public:
    explicit IOObject(io_object_t object = IO_OBJECT_NULL) : object_(object) {}
    IOObject(IOObject&& other) noexcept : object_(std::exchange(other.object_, IO_OBJECT_NULL)) {}
    IOObject(const IOObject&) = delete;
    IOObject& operator=(const IOObject&) = delete;
    IOObject& operator=(IOObject&&) = delete;
    ~IOObject() {
        if (object_ != IO_OBJECT_NULL) IOObjectRelease(object_);
    }

    io_object_t get() const { return object_; }
    explicit operator bool() const { return object_ != IO_OBJECT_NULL; }

private:
    io_object_t object_;
};

// What a Create or Copy call returned, released once when it goes.
class CFOwned {
public:
    explicit CFOwned(CFTypeRef value) : value_(value) {}
    CFOwned(const CFOwned&) = delete;
    CFOwned& operator=(const CFOwned&) = delete;
    ~CFOwned() {
        if (value_) CFRelease(value_);
    }

    CFTypeRef get() const { return value_; }
    explicit operator bool() const { return value_ != nullptr; }

private:
    CFTypeRef value_;
};

CFOwned makeKey(const std::string& key) {
    return CFOwned(CFStringCreateWithCString(kCFAllocatorDefault, key.c_str(), kCFStringEncodingUTF8));
}

// A string's UTF-8 bytes, whatever form CoreFoundation keeps it in.
std::optional<std::string> utf8Of(CFStringRef text) {
    if (const char* direct = CFStringGetCStringPtr(text, kCFStringEncodingUTF8)) return std::string(direct);
    const CFIndex most = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8);
    if (most < 0) return std::nullopt;
    std::string buffer(static_cast<std::size_t>(most) + 1, '\0');
    if (!CFStringGetCString(text, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8))
        return std::nullopt;
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

// A registry value as the seam sees it: booleans stay booleans, integers are read as signed
// 64-bit, and a float number, an integer outside that range or any other type is missing.
Property propertyOf(CFTypeRef value) {
    if (!value) return {};
    const CFTypeID type = CFGetTypeID(value);
    if (type == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) != 0;
    if (type == CFNumberGetTypeID()) {
        const auto number = static_cast<CFNumberRef>(value);
        std::int64_t integer = 0;
        if (CFNumberIsFloatType(number) || !CFNumberGetValue(number, kCFNumberSInt64Type, &integer)) return {};
        return integer;
    }
    if (type == CFStringGetTypeID()) {
        auto text = utf8Of(static_cast<CFStringRef>(value));
        if (!text) return {};
        return std::move(*text);
    }
    return {};
}

// The service with this registry entry id, looked up again; none once it went away.
IOObject serviceWithId(ServiceId id) {
    CFMutableDictionaryRef matching = IORegistryEntryIDMatching(id);
    if (!matching) return IOObject();
    return IOObject(IOServiceGetMatchingService(kIOMainPortDefault, matching));  // consumes `matching`
}

// Every service that matches the dictionary, as registry entry ids. A dictionary that could
// not be made matches nothing. Takes over the caller's reference to `dictionary`
// (CF_CONSUMED), as IOServiceGetMatchingServices does, to which it hands it on.
IOReturn matching(CFMutableDictionaryRef dictionary CF_CONSUMED, std::vector<ServiceId>& services) {
    services.clear();
    if (!dictionary) return kIOReturnSuccess;
    io_iterator_t found = IO_OBJECT_NULL;
    // Consumes `dictionary`, even when it fails.
    const kern_return_t result = IOServiceGetMatchingServices(kIOMainPortDefault, dictionary, &found);
    if (result != KERN_SUCCESS) return result;
    const IOObject iterator(found);
    while (const IOObject service{IOIteratorNext(iterator.get())}) {
        std::uint64_t id = 0;
        if (IORegistryEntryGetRegistryEntryID(service.get(), &id) == KERN_SUCCESS) services.push_back(id);
    }
    return kIOReturnSuccess;
}

class NativeUserClient : public UserClient {
public:
    explicit NativeUserClient(io_connect_t connection) : connection_(connection) {}
    NativeUserClient(const NativeUserClient&) = delete;
    NativeUserClient& operator=(const NativeUserClient&) = delete;
    ~NativeUserClient() override { IOServiceClose(connection_); }

    IOReturn call(std::uint32_t selector, std::span<const std::uint8_t> input, std::size_t outputSize,
                  std::vector<std::uint8_t>& output) override {
        output.resize(outputSize);
        std::size_t returned = outputSize;
        const kern_return_t result =
            IOConnectCallStructMethod(connection_, selector, input.empty() ? nullptr : input.data(), input.size(),
                                      outputSize ? output.data() : nullptr, outputSize ? &returned : nullptr);
        output.resize(result == KERN_SUCCESS ? std::min(returned, outputSize) : 0);
        return result;
    }

private:
    io_connect_t connection_;
};

class NativeRegistry : public Registry {
public:
    IOReturn matchName(const std::string& name, std::vector<ServiceId>& services) override {
        return matching(IOServiceNameMatching(name.c_str()), services);
    }

    IOReturn matchClass(const std::string& className, std::vector<ServiceId>& services) override {
        return matching(IOServiceMatching(className.c_str()), services);
    }

    Property property(ServiceId service, const std::string& key) override {
        const IOObject entry = serviceWithId(service);
        const CFOwned name = makeKey(key);
        if (!entry || !name) return {};
        const CFOwned value(IORegistryEntryCreateCFProperty(entry.get(), static_cast<CFStringRef>(name.get()),
                                                            kCFAllocatorDefault, 0));
        return propertyOf(value.get());
    }

    Property searchProperty(ServiceId service, const std::string& key) override {
        const IOObject entry = serviceWithId(service);
        const CFOwned name = makeKey(key);
        if (!entry || !name) return {};
        const CFOwned value(IORegistryEntrySearchCFProperty(entry.get(), kIOServicePlane,
                                                            static_cast<CFStringRef>(name.get()), kCFAllocatorDefault,
                                                            kIORegistryIterateRecursively | kIORegistryIterateParents));
        return propertyOf(value.get());
    }

    IOReturn descendants(ServiceId service, const std::string& className, std::vector<Descendant>& entries) override {
        entries.clear();
        const IOObject entry = serviceWithId(service);
        if (!entry) return kIOReturnNotFound;
        io_iterator_t below = IO_OBJECT_NULL;
        const kern_return_t result =
            IORegistryEntryCreateIterator(entry.get(), kIOServicePlane, kIORegistryIterateRecursively, &below);
        if (result != KERN_SUCCESS) return result;
        const IOObject iterator(below);
        while (const IOObject child{IOIteratorNext(iterator.get())}) {
            std::uint64_t id = 0;
            // An entry without an id could not be looked up again: left out, as in matching().
            if (IORegistryEntryGetRegistryEntryID(child.get(), &id) != KERN_SUCCESS) continue;
            entries.push_back({id, IOObjectConformsTo(child.get(), className.c_str()) != 0});
        }
        return kIOReturnSuccess;
    }

    IOReturn open(ServiceId service, std::uint32_t type, std::unique_ptr<UserClient>& client) override {
        client.reset();
        const IOObject entry = serviceWithId(service);
        if (!entry) return kIOReturnNotFound;
        io_connect_t connection = IO_OBJECT_NULL;
        const kern_return_t result = IOServiceOpen(entry.get(), mach_task_self(), type, &connection);
        if (result != KERN_SUCCESS) return result;
        client = std::make_unique<NativeUserClient>(connection);
        return kIOReturnSuccess;
    }
};

} // namespace

Registry& platformRegistry() {
    static NativeRegistry native;
    return native;
}

const char* platformReturnText(IOReturn code) { return mach_error_string(code); }

} // namespace corvane::iokit
