/*
 * Plays the I/O registry from a flat list of services held in memory. Each service names its
 * parent by id: searchProperty() follows these links upwards, collect() downwards. The constructor
 * installs the object as the current registry and the destructor installs null, so lookups reach
 * it only in between. Clients from open() record their calls here and must not outlive it.
 */
#include "support/FakeRegistry.h"

#include <algorithm>
#include <stdexcept>

namespace corvane::testing {

namespace {
// Keeps openClients equal to the number of clients alive, so a test can see whether one was
// released.
class FakeClient : public iokit::UserClient {
public:
    explicit FakeClient(FakeRegistry& owner) : owner_(owner) { ++owner_.openClients; }
    ~FakeClient() override { --owner_.openClients; }
    iokit::IOReturn call(std::uint32_t selector, std::span<const std::uint8_t> input, std::size_t outputSize,
                         std::vector<std::uint8_t>& output) override {
        RecordedCall recorded{selector, std::vector<std::uint8_t>(input.begin(), input.end())};
        // Recorded before it is answered, so refused calls are listed too, and onCall finds the
        // current call last in calls.
        owner_.calls.push_back(recorded);
        output.clear();
        iokit::IOReturn result = iokit::kIOReturnSuccess;
        // A set onCall answers all selectors, including 2; statusBlock is used only without it.
        if (owner_.onCall) {
            result = owner_.onCall(recorded, output);
        } else if (selector == 2) {
            output = owner_.statusBlock;
        }
        // Longer answers are cut to the caller's size, 112 bytes to 64 for example; shorter ones
        // are not padded.
        if (output.size() > outputSize) output.resize(outputSize);
        return result;
    }

private:
    FakeRegistry& owner_;
};
} // namespace

FakeRegistry::FakeRegistry() { iokit::setRegistry(this); }
FakeRegistry::~FakeRegistry() { iokit::setRegistry(nullptr); }

iokit::ServiceId FakeRegistry::add(const std::string& name, std::vector<std::string> classes,
                                   std::map<std::string, iokit::Property> properties, iokit::ServiceId parent) {
    Service entry{nextId_++, name, std::move(classes), std::move(properties), parent};
    services_.push_back(entry);
    return entry.id;
}

// Removes just this entry. Its children stay and keep the parent id, and an unknown id changes
// nothing.
void FakeRegistry::remove(iokit::ServiceId id) {
    std::erase_if(services_, [id](const Service& s) { return s.id == id; });
}

FakeRegistry::Service& FakeRegistry::service(iokit::ServiceId id) {
    for (auto& s : services_)
        if (s.id == id) return s;
    // Unlike property(), which answers an unknown id with an empty value, this throws, so a wrong
    // id in a test shows at once.
    throw std::out_of_range("no such fake service");
}

// The multitouch services hang below their devices, where descendants() finds them.
// publishDriver(true, false) adds four services, and only the trackpad has a child.
iokit::ServiceId FakeRegistry::publishDriver(bool trackpadMultitouch, bool mouseMultitouch) {
    iokit::ServiceId control = add("CorvaneInputControl", {"IOUserClient"});
    iokit::ServiceId trackpad = add("CorvaneVirtualTrackpad", {"IOHIDDevice"},
                                    {{"SerialNumber", std::string("Corvane-DriverKit-Trackpad")},
                                     {"VendorID", std::int64_t{1452}},
                                     {"ProductID", std::int64_t{804}}});
    if (trackpadMultitouch) add("AppleMultitouchDevice", {"AppleMultitouchDevice"}, {}, trackpad);
    iokit::ServiceId mouse = add("CorvaneVirtualMouse", {"IOHIDDevice"},
                                 {{"SerialNumber", std::string("Corvane-DriverKit-Mouse")},
                                  {"VendorID", std::int64_t{1452}},
                                  {"ProductID", std::int64_t{803}}});
    if (mouseMultitouch) add("AppleMultitouchDevice", {"AppleMultitouchDevice"}, {}, mouse);
    return control;
}

iokit::IOReturn FakeRegistry::matchName(const std::string& name, std::vector<iokit::ServiceId>& services) {
    // Cleared before the result check, so a forced failure leaves no old ids behind. Finding
    // nothing is still a success, with an empty list.
    services.clear();
    if (matchResult != iokit::kIOReturnSuccess) return matchResult;
    for (const auto& s : services_)
        if (s.name == name) services.push_back(s.id);
    return iokit::kIOReturnSuccess;
}

iokit::IOReturn FakeRegistry::matchClass(const std::string& className, std::vector<iokit::ServiceId>& services) {
    services.clear();
    if (matchResult != iokit::kIOReturnSuccess) return matchResult;
    for (const auto& s : services_)
        if (std::find(s.classes.begin(), s.classes.end(), className) != s.classes.end()) services.push_back(s.id);
    return iokit::kIOReturnSuccess;
}

iokit::Property FakeRegistry::property(iokit::ServiceId id, const std::string& key) {
    for (const auto& s : services_) {
        if (s.id != id) continue;
        auto found = s.properties.find(key);
        return found == s.properties.end() ? iokit::Property{} : found->second;
    }
    return {};
}

// The nearest value wins, starting with the service itself. Asking the trackpad's multitouch child
// for VendorID finds nothing there, moves to the parent and returns 1452. The walk ends at id 0 or
// at a parent that was removed.
iokit::Property FakeRegistry::searchProperty(iokit::ServiceId id, const std::string& key) {
    while (id != 0) {
        auto value = property(id, key);
        if (!std::holds_alternative<std::monostate>(value)) return value;
        const Service* current = nullptr;
        for (const auto& s : services_)
            if (s.id == id) current = &s;
        if (!current) return {};
        id = current->parent;
    }
    return {};
}

void FakeRegistry::collect(iokit::ServiceId parent, const std::string& className,
                           std::vector<iokit::Descendant>& entries) {
    for (const auto& s : services_) {
        if (s.parent != parent) continue;
        // Services of other classes are listed too, with false as their flag. Each one comes
        // before its own descendants, and the starting service is left out.
        entries.push_back({s.id, std::find(s.classes.begin(), s.classes.end(), className) != s.classes.end()});
        collect(s.id, className, entries);
    }
}

iokit::IOReturn FakeRegistry::descendants(iokit::ServiceId id, const std::string& className,
                                          std::vector<iokit::Descendant>& entries) {
    entries.clear();
    if (descendantsResult != iokit::kIOReturnSuccess) return descendantsResult;
    collect(id, className, entries);
    return iokit::kIOReturnSuccess;
}

iokit::IOReturn FakeRegistry::open(iokit::ServiceId, std::uint32_t, std::unique_ptr<iokit::UserClient>& client) {
    // Counts attempts, so an open that openResult makes fail is included, while openClients is not
    // raised.
    ++opens;
    if (openResult != iokit::kIOReturnSuccess) return openResult;
    client = std::make_unique<FakeClient>(*this);
    return iokit::kIOReturnSuccess;
}

} // namespace corvane::testing
