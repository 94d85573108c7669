#pragma once
// An in-process IOKit registry for tests: services with names, classes, properties and a
// parent, user clients that record every call, and scripted results.
#include "CorvaneInput/driver/IOKit.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvane::testing {

struct RecordedCall {
    std::uint32_t selector;
    std::vector<std::uint8_t> input;
};

class FakeRegistry : public iokit::Registry {
public:
    struct Service {
        iokit::ServiceId id = 0;
        std::string name;
        std::vector<std::string> classes;
        std::map<std::string, iokit::Property> properties;
        iokit::ServiceId parent = 0;  // 0: none
    };

    // Installs itself as the registry in use for its lifetime.
    FakeRegistry();
    ~FakeRegistry() override;

    iokit::ServiceId add(const std::string& name, std::vector<std::string> classes = {},
                         std::map<std::string, iokit::Property> properties = {}, iokit::ServiceId parent = 0);
    void remove(iokit::ServiceId id);
    Service& service(iokit::ServiceId id);

    // Publishes the driver's three services; returns the control service's id.
    iokit::ServiceId publishDriver(bool trackpadMultitouch = true, bool mouseMultitouch = true);

    // Scripted behaviour.
    iokit::IOReturn matchResult = iokit::kIOReturnSuccess;
    iokit::IOReturn descendantsResult = iokit::kIOReturnSuccess;
    iokit::IOReturn openResult = iokit::kIOReturnSuccess;
    // Decides each call's result and output; by default selector 2 answers `statusBlock`.
    std::function<iokit::IOReturn(const RecordedCall&, std::vector<std::uint8_t>& output)> onCall;
    std::vector<std::uint8_t> statusBlock;

    std::vector<RecordedCall> calls;  // every call, in order
    int openClients = 0;
    int opens = 0;

    iokit::IOReturn matchName(const std::string& name, std::vector<iokit::ServiceId>& services) override;
    iokit::IOReturn matchClass(const std::string& className, std::vector<iokit::ServiceId>& services) override;
    iokit::Property property(iokit::ServiceId service, const std::string& key) override;
    iokit::Property searchProperty(iokit::ServiceId service, const std::string& key) override;
    iokit::IOReturn descendants(iokit::ServiceId service, const std::string& className,
                                std::vector<iokit::Descendant>& entries) override;
    iokit::IOReturn open(iokit::ServiceId service, std::uint32_t type,
                         std::unique_ptr<iokit::UserClient>& client) override;

private:
    void collect(iokit::ServiceId parent, const std::string& className, std::vector<iokit::Descendant>& entries);
    std::vector<Service> services_;  // registry order
    iokit::ServiceId nextId_ = 100;
};

} // namespace corvane::testing
