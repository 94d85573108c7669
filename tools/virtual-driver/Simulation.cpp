/*
 * Turns one request line into one JSON answer line. answer parses the text and handle picks the
 * operation, which reads the registry, works on the connection's session or calls the driver. The
 * driver and the published serial ports share one registry, so a client finds both with the same
 * lookups. Session state is only a flag and a generation number, which isOpen compares with the
 * driver whenever it matters. Faults are checked inside the single operations, after their
 * arguments.
 */
#include "Simulation.h"

#include <algorithm>
#include <climits>

namespace corvane::vdriver {

namespace {

using nlohmann::json;

// The code alone, without an error text: this is for results the simulated system would give,
// while badArgument explains a malformed request.
json failed(IOReturn code) { return {{"result", code}}; }

json badArgument(const std::string& why) {
    return {{"result", iokit::kIOReturnBadArgument}, {"error", why}};
}

// Sets result last, so a field of that name passed in would be overwritten.
json succeeded(json fields = json::object()) {
    fields["result"] = iokit::kIOReturnSuccess;
    return fields;
}

// The field as a string, or none when it is missing or of another type.
std::optional<std::string> stringField(const json& request, const char* key) {
    auto found = request.find(key);
    if (found == request.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The field as an unsigned number up to max; `fallback` when it is missing and one is given.
std::optional<std::uint64_t> unsignedField(const json& request, const char* key, std::uint64_t max,
                                           std::optional<std::uint64_t> fallback = std::nullopt) {
    auto found = request.find(key);
    if (found == request.end()) return fallback;
    auto value = unsignedValue(*found);
    // The fallback stands in only for a missing field. A value of the wrong kind or above max
    // gives none, which callers report as a bad argument.
    if (!value || *value > max) return std::nullopt;
    return value;
}

std::optional<std::int64_t> integerField(const json& request, const char* key, std::int64_t fallback) {
    auto found = request.find(key);
    if (found == request.end()) return fallback;
    // Unsigned values above INT64_MAX are refused here, because get would turn them into negative
    // numbers.
    if (!found->is_number_integer() || (found->is_number_unsigned() && found->get<std::uint64_t>() > INT64_MAX))
        return std::nullopt;
    return found->get<std::int64_t>();
}

// For example, /dev/cu.bridge gives cu.bridge; a path without a slash comes back whole.
std::string baseName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// registry_ is declared before driver_, so it already exists when the driver receives it. The
// starting faults are kept as a copy for sim.reset, since sim.fault can change the driver's own.
Simulation::Simulation(VirtualDriver::Config config, Faults faults, const std::vector<SerialPort>& serials,
                       VirtualDriver::Log log, Clock::time_point now)
    : driver_(registry_, config, faults, std::move(log), now), startFaults_(faults) {
    for (const SerialPort& port : serials) publishSerial(port);
}

std::string Simulation::answer(Session& session, std::string_view line, Clock::time_point now) {
    // With exceptions off, malformed text gives a discarded value instead of a throw that would
    // leave the server loop.
    json request = json::parse(line, nullptr, false);
    json reply;
    if (request.is_discarded() || !request.is_object()) reply = badArgument("not a JSON object");
    else reply = handle(session, request, now);
    // Without indentation the answer has no raw line breaks, which the server's line framing
    // needs. Invalid UTF-8, perhaps echoed from a request, is replaced because dump would
    // otherwise throw.
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

json Simulation::handle(Session& session, const json& request, Clock::time_point now) {
    const auto op = stringField(request, "op");
    if (!op) return badArgument("no \"op\"");
    if (*op == "match") return match(request);
    if (*op == "property" || *op == "search") {
        auto service = unsignedField(request, "service", UINT64_MAX);
        auto key = stringField(request, "key");
        if (!service || !key) return badArgument("needs \"service\" and \"key\"");
        // A missing entry or property is still a success, with a null value.
        return succeeded({{"value", *op == "property" ? registry_.property(*service, *key)
                                                      : registry_.search(*service, *key)}});
    }
    if (*op == "descendants") return descendants(request);
    if (*op == "open") return open(session, request);
    if (*op == "call") return call(session, request, now);
    if (*op == "close") {
        // Closing is also accepted when nothing is open.
        session.open = false;
        return succeeded();
    }
    if (*op == "sim.state") return state();
    if (*op == "sim.fault") {
        // The whole request goes to the driver, which reads the fault fields from it; a returned
        // text means that it refused them.
        if (auto error = driver_.applyFaults(request, now)) return badArgument(*error);
        return succeeded({{"faults", driver_.faults().toJson()}});
    }
    if (*op == "sim.reset") {
        // Uses the faults given at startup, not those set since by sim.fault.
        driver_.reset(startFaults_, now);
        return succeeded();
    }
    if (*op == "sim.restart") {
        driver_.restart(now);
        return succeeded();
    }
    if (*op == "sim.addSerial") return addSerial(request);
    if (*op == "sim.removeSerial") return removeSerial(request);
    if (*op == "sim.registry") return succeeded({{"entries", registry_.toJson()}});
    return badArgument("unknown op \"" + *op + "\"");
}

json Simulation::match(const json& request) const {
    auto name = stringField(request, "name");
    auto className = stringField(request, "class");
    // Equal means both or neither were given. A field that is not a string counts as not given.
    if (name.has_value() == className.has_value()) return badArgument("needs one of \"name\" and \"class\"");
    if (IOReturn code = driver_.faults().match) return failed(code);
    return succeeded({{"services", name ? registry_.matchName(*name) : registry_.matchClass(*className)}});
}

json Simulation::descendants(const json& request) const {
    auto service = unsignedField(request, "service", UINT64_MAX);
    if (!service) return badArgument("needs \"service\"");
    // A set fault comes before the lookup, so it is reported even for an unknown service.
    if (IOReturn code = driver_.faults().descendants) return failed(code);
    auto entries = registry_.descendants(*service);
    if (!entries) return failed(iokit::kIOReturnNotFound);
    auto services = json::array();
    // Only ids and classes are sent; clients fetch properties with their own requests.
    for (const Registry::Entry* entry : *entries) services.push_back({{"id", entry->id}, {"classes", entry->classes}});
    return succeeded({{"services", std::move(services)}});
}

// The order of the checks decides which code a client sees when several apply. A second open on a
// live session is busy even while an open fault is set, and that fault hides a wrong type.
json Simulation::open(Session& session, const json& request) {
    auto service = unsignedField(request, "service", UINT64_MAX);
    // A missing type counts as 0, the only one accepted further down.
    auto type = unsignedField(request, "type", UINT32_MAX, 0);
    if (!service || !type) return badArgument("needs \"service\" and a numeric \"type\"");
    if (!registry_.find(*service)) return failed(iokit::kIOReturnNotFound);
    if (*service != driver_.controlService()) return failed(iokit::kIOReturnUnsupported);
    // A session left over from an earlier driver generation does not count as open, so its
    // connection may open again without a close.
    if (isOpen(session)) return failed(iokit::kIOReturnBusy);
    if (IOReturn code = driver_.faults().open) return failed(code);
    if (*type != 0) return failed(iokit::kIOReturnBadArgument);
    session.open = true;
    // Ties the session to the running driver; isOpen stops accepting it once the generation
    // differs.
    session.generation = driver_.generation();
    return succeeded();
}

json Simulation::call(Session& session, const json& request, Clock::time_point now) {
    auto selector = unsignedField(request, "selector", UINT32_MAX);
    auto inputText = stringField(request, "input");
    // Missing input means no bytes, but input of another type is an error. stringField gives none
    // for both, so contains tells them apart.
    if (request.contains("input") && !inputText) return badArgument("\"input\" must be hexadecimal text");
    auto input = hexBytes(inputText.value_or(""));
    auto outputSize = unsignedField(request, "outputSize", SIZE_MAX, 0);
    if (!selector || !input || !outputSize) return badArgument("needs \"selector\", hex \"input\" and \"outputSize\"");
    // Reports an empty output as well, so that a reply has the same fields whether or not the
    // driver was reached.
    if (!isOpen(session)) return {{"result", iokit::kIOReturnNotOpen}, {"output", ""}};
    std::vector<std::uint8_t> output;
    IOReturn result = driver_.call(static_cast<std::uint32_t>(*selector), *input, *outputSize, output, now);
    // The output is sent along with any result, including a failure from the driver.
    return {{"result", result}, {"output", hexText(output)}};
}

// A restart does not visit the sessions or clear their open flag; comparing generations here is
// what makes them closed.
bool Simulation::isOpen(const Session& session) const {
    // A restarted driver has dropped every user client opened before.
    return session.open && session.generation == driver_.generation() && driver_.controlService() != 0;
}

json Simulation::state() const {
    json answer = driver_.state();
    answer["result"] = iokit::kIOReturnSuccess;
    // Counts each attached connection, while openClients below counts only those with a usable
    // user client. With three connections of which one has opened the driver, the answers are 3
    // and 1.
    answer["clients"] = sessions_.size();
    answer["openClients"] = std::count_if(sessions_.begin(), sessions_.end(),
                                          [this](const Session* session) { return isOpen(*session); });
    auto serials = json::array();
    for (const PublishedSerial& serial : serials_)
        serials.push_back({{"id", serial.client}, {"device", serial.device}, {"path", serial.port.path},
                           {"vendor", serial.port.vendor}, {"product", serial.port.product}});
    answer["serials"] = std::move(serials);
    return answer;
}

json Simulation::addSerial(const json& request) {
    auto path = stringField(request, "path");
    auto vendor = integerField(request, "vendor", 1452);
    auto product = integerField(request, "product", 801);
    // The vendor and product are empty only when given with an unusable value; when missing they
    // have their defaults, 1452 and 801.
    if (!path || path->empty() || !vendor || !product)
        return badArgument("needs \"path\", and integer \"vendor\" and \"product\" if given");
    const ServiceId id = publishSerial({*path, *vendor, *product});
    // publishSerial has just appended this port, so back() is its record.
    return succeeded({{"id", id}, {"device", serials_.back().device}});
}

json Simulation::removeSerial(const json& request) {
    auto id = unsignedField(request, "id", UINT64_MAX);
    if (!id) return badArgument("needs \"id\"");
    auto found = std::find_if(serials_.begin(), serials_.end(), [&](const PublishedSerial& serial) {
        // Either id of the pair will do, the serial client's or its device's.
        return serial.client == *id || serial.device == *id;
    });
    if (found == serials_.end()) return failed(iokit::kIOReturnNotFound);
    // Removing the device takes the client below it along. This must come before the erase, which
    // ends the use of found.
    registry_.remove(found->device);
    serials_.erase(found);
    return succeeded();
}

// Adds two entries per port, like a USB device with its serial client below it. The device comes
// first because the client needs its id as parent. A search for idProduct from the client
// therefore climbs one step and finds the device's value, such as 801. Paths are not compared, so
// publishing one twice gives two separate pairs.
ServiceId Simulation::publishSerial(const SerialPort& port) {
    const ServiceId device = registry_.add("Corvane Bridge", {"IOUSBHostDevice", "IOUSBDevice", "IOService"},
                                           {{"idVendor", port.vendor},
                                            {"idProduct", port.product},
                                            {"USB Product Name", "Corvane Bridge"}});
    const ServiceId client = registry_.add("IOSerialBSDClient", {"IOSerialBSDClient", "IOService"},
                                           {{"IOCalloutDevice", port.path}, {"IOTTYDevice", baseName(port.path)}},
                                           device);
    serials_.push_back({client, device, port});
    // The client's id is returned; the device's id is kept in serials_.
    return client;
}

} // namespace corvane::vdriver
