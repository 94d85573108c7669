// The stand-in's IOKit: Apple's user-space IOKit calls on the simulated registry. Handles are
// reference counted as Apple documents; matching consumes its dictionary whatever happens; a
// structure call reports the size of what it returned; the server's codes pass through.
#include "Objects.h"

#include <IOKit/IOKitLib.h>
#include <mach/mach.h>
#include <mach/mach_error.h>

#include <algorithm>
#include <cstring>
#include <span>

using corvane::linuxiokit::SimulatedEntry;
using corvane::linuxiokit::SimulatedRegistryConnection;
using corvane::linuxiokit::CFObject;
using corvane::linuxiokit::IOObjectState;
using nlohmann::json;
namespace stand = corvane::linuxiokit;

namespace {

// What a Mac answers for a port name that names nothing any more.
constexpr kern_return_t deadName = 0x10000003;  // MACH_SEND_INVALID_DEST

// Null, released and unknown handles are turned away by find; this adds the kind check, which
// counts a misuse of its own. The pointer returned leads into the handle table and holds no
// reference, so the caller must not keep it beyond the handle's last release.
IOObjectState* liveOfKind(io_object_t handle, IOObjectState::Kind kind, const char* call) {
    IOObjectState* object = stand::find(handle, call);
    if (object && object->kind != kind) {
        stand::misuse(std::string(call) + " on a handle of another kind");
        return nullptr;
    }
    return object;
}

// Each call makes a new handle with one reference, even for an entry that already has one. Two
// handles can therefore name the same entry, and each has to be released by whoever received it.
io_service_t issueService(std::uint64_t id, std::vector<std::string> classes) {
    IOObjectState service;
    service.kind = IOObjectState::Kind::service;
    service.entryId = id;
    service.classes = std::move(classes);
    return stand::issue(std::move(service));
}

// The reference handed out is the CFObject's own address under an opaque type, which is how live
// recognises it later. It starts with one reference, which a matching call takes over.
CFMutableDictionaryRef makeMatching(CFObject::Criterion criterion, std::string text, std::uint64_t id) {
    CFObject object;
    object.kind = CFObject::Kind::dictionary;
    object.criterion = criterion;
    object.criterionText = std::move(text);
    object.criterionId = id;
    return reinterpret_cast<CFMutableDictionaryRef>(stand::makeCF(std::move(object)));
}

// A matching dictionary's criterion, read before the dictionary is consumed.
struct Criterion {
    CFObject::Criterion kind;
    std::string text;
    std::uint64_t id;
};

// Takes the caller's reference to the dictionary, as both matching calls do.
Criterion consume(CFDictionaryRef matching, const char* call) {
    // A null, unknown or released dictionary aborts here, so the criterion is read only from a
    // live object.
    CFObject& dictionary = stand::live(matching, call);
    if (dictionary.kind != CFObject::Kind::dictionary) stand::fatal(std::string(call) + " with something not a dictionary");
    // Copied out before the release, which may give back the dictionary's last reference.
    Criterion criterion{dictionary.criterion, dictionary.criterionText, dictionary.criterionId};
    CFRelease(matching);
    return criterion;
}

// The matching services' ids, with the class they were matched by.
kern_return_t matchingServices(const Criterion& criterion, std::vector<SimulatedEntry>& found) {
    found.clear();
    std::vector<std::uint64_t> ids;
    kern_return_t result = KERN_SUCCESS;
    switch (criterion.kind) {
    case CFObject::Criterion::name: result = stand::simulatedMatch({{"op", "match"}, {"name", criterion.text}}, ids); break;
    case CFObject::Criterion::className:
        result = stand::simulatedMatch({{"op", "match"}, {"class", criterion.text}}, ids);
        break;
    case CFObject::Criterion::entryId:
        // The wire has no lookup by id: the entry is taken as it stands, and one that went
        // away shows at its first use (no properties, no iterator, no user client).
        ids.push_back(criterion.id);
        break;
    case CFObject::Criterion::none: return kIOReturnUnsupported;
    }
    if (result != KERN_SUCCESS) return result;
    for (std::uint64_t id : ids) {
        SimulatedEntry entry{id, {}};
        if (criterion.kind == CFObject::Criterion::className) entry.classes.push_back(criterion.text);
        found.push_back(std::move(entry));
    }
    return KERN_SUCCESS;
}

// JSON null, meaning no value, becomes a null reference. Booleans come back as the shared
// constants; anything else is a new object whose single reference belongs to the caller.
CFTypeRef toCF(const json& value) {
    if (value.is_null()) return nullptr;
    if (value.is_boolean()) return value.get<bool>() ? kCFBooleanTrue : kCFBooleanFalse;
    CFObject object;
    if (value.is_string()) {
        object.kind = CFObject::Kind::string;
        object.text = value.get<std::string>();
    } else if (value.is_number()) {
        object.kind = CFObject::Kind::number;
        if (value.is_number_float()) {
            object.number = CFObject::Number::real;
            object.real = value.get<double>();
        } else if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            // Reached from 9223372036854775808 upwards, which a signed 64-bit integer cannot hold.
            // 9223372036854775807 and every negative integer go to the branch below and keep the
            // default Number::integer.
            object.number = CFObject::Number::unsignedBeyondInt64;
            object.bigUnsigned = value.get<std::uint64_t>();
        } else {
            object.integer = value.get<std::int64_t>();
        }
    } else {
        // Only the kind is recorded for an array or object. A dictionary made here has the
        // criterion none, so matching with it ends in kIOReturnUnsupported.
        object.kind = value.is_array() ? CFObject::Kind::array : CFObject::Kind::dictionary;
    }
    return stand::makeCF(std::move(object));
}

// The text is returned by reference and lives inside the key object, so no copy is made. A key
// that is null, released or not a string ends the process instead of returning an error.
const std::string& keyText(CFStringRef key, const char* call) {
    CFObject& object = stand::live(key, call);
    if (object.kind != CFObject::Kind::string) stand::fatal(std::string(call) + " with a key that is not a string");
    return object.text;
}

// A null plane counts as the wrong plane and never reaches strcmp.
bool isServicePlane(const char* plane) { return plane && std::strcmp(plane, kIOServicePlane) == 0; }

} // namespace

extern "C" {

const mach_port_t kIOMainPortDefault = MACH_PORT_NULL;
// The mach_task_self() macro reads this variable, and IOServiceOpen refuses any other task value.
mach_port_t mach_task_self_ = 0x203;

char* mach_error_string(mach_error_t error_value) {
    return const_cast<char*>(stand::simulatedReturnText(error_value));
}

// Only the null handle gets an error code. Any other handle that is not live aborts inside
// retainHandle.
kern_return_t IOObjectRetain(io_object_t object) {
    if (object == IO_OBJECT_NULL) return KERN_INVALID_ARGUMENT;
    stand::retainHandle(object, "IOObjectRetain");
    return KERN_SUCCESS;
}

// Works for a handle of any kind. Giving back the last reference to a connection also destroys the
// connection object it holds.
kern_return_t IOObjectRelease(io_object_t object) {
    if (object == IO_OBJECT_NULL) return KERN_INVALID_ARGUMENT;
    stand::releaseHandle(object, "IOObjectRelease");
    return KERN_SUCCESS;
}

boolean_t IOObjectConformsTo(io_object_t object, const io_name_t className) {
    // The registry tells the classes of an entry only when it lists it; a service matched by
    // name conforms to nothing the stand-in could vouch for.
    IOObjectState* service = liveOfKind(object, IOObjectState::Kind::service, "IOObjectConformsTo");
    if (!service || !className) return false;
    // The names are compared exactly. A service matched by class "A" conforms to "A" but not to a
    // superclass of it, unless the registry listed that name too.
    return std::find(service->classes.begin(), service->classes.end(), className) != service->classes.end();
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
    IOObjectState* state = liveOfKind(iterator, IOObjectState::Kind::iterator, "IOIteratorNext");
    // The end is an ordinary result, not a misuse: with two entries next goes from 0 to 2, and the
    // third and later calls return the null handle.
    if (!state || state->next >= state->entries.size()) return IO_OBJECT_NULL;
    SimulatedEntry& entry = state->entries[state->next++];
    // The classes can be moved out because next only goes forward, so this entry is not read
    // again. The caller owns the new handle, which outlives the iterator.
    return issueService(entry.id, std::move(entry.classes));
}

io_service_t IOServiceGetMatchingService(mach_port_t mainPort, CFDictionaryRef matching) {
    if (!matching) return IO_OBJECT_NULL;
    // Consumed before the port is checked, so the caller's reference is gone even when the call
    // fails.
    const Criterion criterion = consume(matching, "IOServiceGetMatchingService");
    std::vector<SimulatedEntry> found;
    if (mainPort != kIOMainPortDefault || matchingServices(criterion, found) != KERN_SUCCESS || found.empty())
        return IO_OBJECT_NULL;
    // Only the first match gets a handle; the others are dropped without one, so there is nothing
    // more to release.
    return issueService(found.front().id, std::move(found.front().classes));
}

kern_return_t IOServiceGetMatchingServices(mach_port_t mainPort, CFDictionaryRef matching, io_iterator_t* existing) {
    if (!matching) return kIOReturnBadArgument;
    const Criterion criterion = consume(matching, "IOServiceGetMatchingServices");
    // These checks follow the consuming on purpose: a caller that gets kIOReturnBadArgument here
    // must not release the dictionary again.
    if (!existing || mainPort != kIOMainPortDefault) return kIOReturnBadArgument;
    IOObjectState iterator;
    iterator.kind = IOObjectState::Kind::iterator;
    // A successful match that found nothing still yields an iterator. It has to be released like
    // any other, and its first IOIteratorNext returns the null handle.
    if (kern_return_t result = matchingServices(criterion, iterator.entries)) return result;
    *existing = stand::issue(std::move(iterator));
    return KERN_SUCCESS;
}

kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type, io_connect_t* connect) {
    IOObjectState* state = liveOfKind(service, IOObjectState::Kind::service, "IOServiceOpen");
    if (!state) return deadName;
    if (!connect || owningTask != mach_task_self()) return kIOReturnBadArgument;
    *connect = IO_OBJECT_NULL;
    // The connection is opened before a handle exists for it. If opening fails, the unique_ptr
    // destroys it and the caller is left with the null handle set above.
    auto connection = std::make_unique<SimulatedRegistryConnection>();
    if (kern_return_t result = connection->openUserClient(state->entryId, type)) return result;
    IOObjectState opened;
    opened.kind = IOObjectState::Kind::connection;
    // Kept so that the leak report at exit can name the entry this connection belongs to.
    opened.entryId = state->entryId;
    opened.connection = std::move(connection);
    *connect = stand::issue(std::move(opened));
    return KERN_SUCCESS;
}

kern_return_t IOServiceClose(io_connect_t connect) {
    if (connect == IO_OBJECT_NULL) return deadName;
    // Closing again gives back a reference that is gone: an over-release, which aborts.
    stand::retainHandle(connect, "IOServiceClose");
    // Undoes the retain above, leaving the count as it was. The pair serves only as a check that
    // aborts on a dead handle, where liveOfKind alone would count a misuse and return.
    stand::releaseHandle(connect, "IOServiceClose");
    // A live handle of another kind keeps its reference; the call fails and the misuse is counted.
    if (!liveOfKind(connect, IOObjectState::Kind::connection, "IOServiceClose")) return deadName;
    // Ends the user client and gives the handle back: the socket closes with it.
    stand::releaseHandle(connect, "IOServiceClose");
    return KERN_SUCCESS;
}

kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector, const void* inputStruct,
                                        size_t inputStructCnt, void* outputStruct, size_t* outputStructCnt) {
    IOObjectState* state = liveOfKind(connection, IOObjectState::Kind::connection, "IOConnectCallStructMethod");
    if (!state) return deadName;
    // The count goes both ways: on entry it is the size of the caller's buffer, on return the
    // number of bytes delivered. A null count means no room for output.
    const std::size_t room = outputStructCnt ? *outputStructCnt : 0;
    // A null buffer is accepted only together with a size of zero.
    if ((inputStructCnt && !inputStruct) || (room && !outputStruct)) return kIOReturnBadArgument;
    std::vector<std::uint8_t> output;
    const kern_return_t result = state->connection->call(
        selector, std::span(static_cast<const std::uint8_t*>(inputStruct), inputStructCnt), room, output);
    // The copy takes its length from output, so call has to keep within the room it was given. The
    // test for empty keeps a null outputStruct away from memcpy.
    if (!output.empty()) std::memcpy(outputStruct, output.data(), output.size());
    if (outputStructCnt) *outputStructCnt = output.size();
    // Bytes and size are handed over before the result is looked at, so a caller can receive
    // output along with an error code.
    return result;
}

kern_return_t IORegistryEntryCreateIterator(io_registry_entry_t entry, const io_name_t plane, IOOptionBits options,
                                            io_iterator_t* iterator) {
    IOObjectState* state = liveOfKind(entry, IOObjectState::Kind::service, "IORegistryEntryCreateIterator");
    if (!state) return deadName;
    if (!iterator || !isServicePlane(plane)) return kIOReturnBadArgument;
    // The registry lists only what lies below an entry, at any depth.
    if (options != kIORegistryIterateRecursively) return kIOReturnUnsupported;
    IOObjectState below;
    below.kind = IOObjectState::Kind::iterator;
    if (kern_return_t result = stand::simulatedDescendants(state->entryId, below.entries)) return result;
    *iterator = stand::issue(std::move(below));
    return KERN_SUCCESS;
}

// Answers from the id stored when the handle was issued, without asking the registry, so it also
// works for an entry that has since gone away.
kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* entryID) {
    IOObjectState* state = liveOfKind(entry, IOObjectState::Kind::service, "IORegistryEntryGetRegistryEntryID");
    if (!state) return deadName;
    if (!entryID) return kIOReturnBadArgument;
    *entryID = state->entryId;
    return KERN_SUCCESS;
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef,
                                          IOOptionBits) {
    const std::string& name = keyText(key, "IORegistryEntryCreateCFProperty");
    IOObjectState* state = liveOfKind(entry, IOObjectState::Kind::service, "IORegistryEntryCreateCFProperty");
    if (!state) return nullptr;
    return toCF(stand::simulatedValue({{"op", "property"}, {"service", state->entryId}, {"key", name}}));
}

CFTypeRef IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const io_name_t plane, CFStringRef key,
                                          CFAllocatorRef, IOOptionBits options) {
    const std::string& name = keyText(key, "IORegistryEntrySearchCFProperty");
    IOObjectState* state = liveOfKind(entry, IOObjectState::Kind::service, "IORegistryEntrySearchCFProperty");
    if (!state || !isServicePlane(plane)) return nullptr;
    // The registry searches the entry and then its parents; without the recursive option
    // only the entry itself is read. A search of the children is not offered.
    const bool recursive = options & kIORegistryIterateRecursively;
    if (recursive && !(options & kIORegistryIterateParents)) return nullptr;
    return toCF(stand::simulatedValue(
        {{"op", recursive ? "search" : "property"}, {"service", state->entryId}, {"key", name}}));
}

// The caller owns the dictionary until a matching call consumes it. A null name gives a null
// dictionary, which the matching calls reject.
CFMutableDictionaryRef IOServiceMatching(const char* name) {
    return name ? makeMatching(CFObject::Criterion::className, name, 0) : nullptr;
}

CFMutableDictionaryRef IOServiceNameMatching(const char* name) {
    return name ? makeMatching(CFObject::Criterion::name, name, 0) : nullptr;
}

// Any id is accepted here, and matching passes it on unchecked as exactly one entry.
CFMutableDictionaryRef IORegistryEntryIDMatching(uint64_t entryID) {
    return makeMatching(CFObject::Criterion::entryId, {}, entryID);
}

} // extern "C"
