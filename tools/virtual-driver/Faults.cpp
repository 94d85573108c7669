/*
 * Reads and writes the JSON form of the faults. Faults::apply works on a copy, hands each value to
 * a small typed reader and replaces the current faults only after the whole patch has been
 * accepted. The readers report a bad value by throwing Invalid, which apply turns into its
 * returned error text. Call faults and device fields have their own helpers because their keys are
 * nested or prefixed.
 */
#include "Faults.h"

namespace corvane::vdriver {

namespace {

using nlohmann::json;

// Bounds the buffer that the status block allocates.
constexpr std::uint64_t maxStatusSize = 4096;
constexpr std::uint64_t maxWatchdogMS = 60000;

// Carries an error text from the readers up to Faults::apply. It does not derive from
// std::exception, so a handler for that type would miss it.
struct Invalid {
    std::string text;
};

// Builds texts such as: "statusSize" must be a number from 0 to 4096.
[[noreturn]] void invalid(const std::string& key, const char* want) {
    throw Invalid{"\"" + key + "\" must be " + want};
}

IOReturn codeOf(const std::string& key, const json& value) {
    auto code = returnCode(value);
    if (!code) invalid(key, "an IOReturn code (number or kIOReturn name)");
    return *code;
}

// Strict on the JSON type: 1 or the string "true" is refused.
bool boolOf(const std::string& key, const json& value) {
    if (!value.is_boolean()) invalid(key, "true or false");
    return value.get<bool>();
}

std::uint64_t unsignedOf(const std::string& key, const json& value, std::uint64_t max) {
    auto number = unsignedValue(value);
    // The temporary message lives until invalid has copied it into the exception, so passing its
    // c_str() is fine.
    if (!number || *number > max) invalid(key, ("a number from 0 to " + std::to_string(max)).c_str());
    return *number;
}

// Builds a complete new fault, so setting a selector again replaces its old rule and restarts its
// counts. Fields left out take their defaults; without a result the code is 0, which removes the
// selector's fault.
void applyCall(std::map<std::uint32_t, CallFault>& calls, const json& item) {
    if (!item.is_object()) invalid("call", "an object with \"selector\" and \"result\"");
    CallFault fault;
    std::optional<std::uint64_t> selector;
    for (const auto& [key, value] : item.items()) {
        if (key == "selector") selector = unsignedOf(key, value, UINT32_MAX);
        else if (key == "result") fault.result = codeOf(key, value);
        else if (key == "after") fault.after = unsignedOf(key, value, UINT64_MAX);
        else if (key == "times") fault.times = unsignedOf(key, value, UINT64_MAX);
        else invalid("call." + key, "absent: it is not a call fault field");
    }
    // Tested after the loop because the keys may come in any order.
    if (!selector) invalid("call", "an object with \"selector\"");
    // Loses nothing, since the reader limited the selector to UINT32_MAX.
    const auto at = static_cast<std::uint32_t>(*selector);
    if (fault.result == 0) calls.erase(at);  // a succeeding fault is no fault
    else calls[at] = fault;
}

// The device fields "<device>Multitouch", "<device>Vendor", ... ; false for other keys.
bool applyDevice(const std::string& prefix, DeviceFaults& device, const std::string& key, const json& value) {
    // Searching backwards from position 0 tests only the start of the key. For "trackpadVendor"
    // the rest is "Vendor"; a bare "trackpad" leaves an empty rest and is not recognised.
    if (key.rfind(prefix, 0) != 0) return false;
    const std::string field = key.substr(prefix.size());
    if (field == "Multitouch") device.multitouch = boolOf(key, value);
    else if (field == "Vendor" || field == "Product") {
        if (!value.is_number_integer()) invalid(key, "an integer");
        (field == "Vendor" ? device.vendor : device.product) = value.get<std::int64_t>();
    } else if (field == "Serial") {
        if (!value.is_string()) invalid(key, "a string");
        device.serial = value.get<std::string>();
    } else return false;
    return true;
}

// Gives the same words that apply accepts for "watchdog". The normal case leaves the switch so
// that the function ends in a return.
const char* watchdogName(WatchdogMode mode) {
    switch (mode) {
    case WatchdogMode::off: return "off";
    case WatchdogMode::twice: return "twice";
    case WatchdogMode::normal: break;
    }
    return "normal";
}

// The nested form is for reading only: apply takes flat keys such as "trackpadVendor" and does not
// accept this object.
json deviceJson(const DeviceFaults& device) {
    return {{"published", device.published}, {"multitouch", device.multitouch}, {"vendor", device.vendor},
            {"product", device.product}, {"serial", device.serial}};
}

} // namespace

// Leaves out the call results, status layout and watchdog settings, which change how the driver
// behaves but not which services it publishes.
bool Faults::samePublication(const Faults& other) const {
    return driver == other.driver && trackpad == other.trackpad && mouse == other.mouse;
}

std::optional<std::string> Faults::apply(const json& patch) {
    if (!patch.is_object()) return "faults must be a JSON object";
    // The copy makes a patch all or nothing: {"driver": false, "bogus": 1} reports the unknown key
    // and leaves the driver published.
    Faults next = *this;
    try {
        for (const auto& [key, value] : patch.items()) {
            if (key == "op") continue;  // the "sim.fault" request itself
            if (key == "open") next.open = codeOf(key, value);
            else if (key == "match") next.match = codeOf(key, value);
            else if (key == "descendants") next.descendants = codeOf(key, value);
            else if (key == "call" && value.is_array()) {
                // Entries are applied in order, so the last one for a selector wins. Selectors
                // that the patch does not mention keep their faults.
                for (const auto& item : value) applyCall(next.calls, item);
            } else if (key == "call") applyCall(next.calls, value);
            else if (key == "driver") next.driver = boolOf(key, value);
            else if (key == "mouse") next.mouse.published = boolOf(key, value);
            else if (applyDevice("trackpad", next.trackpad, key, value)) continue;
            else if (applyDevice("mouse", next.mouse, key, value)) continue;
            else if (key == "statusVersion") next.statusVersion = unsignedOf(key, value, UINT64_MAX);
            else if (key == "statusSize") next.statusSize = unsignedOf(key, value, maxStatusSize);
            else if (key == "watchdog") {
                // A value that is not a string compares unequal to all three names and so gets the
                // same error as a misspelt one.
                if (value == "normal") next.watchdog = WatchdogMode::normal;
                else if (value == "off") next.watchdog = WatchdogMode::off;
                else if (value == "twice") next.watchdog = WatchdogMode::twice;
                else invalid(key, "\"normal\", \"off\" or \"twice\"");
            } else if (key == "watchdogMS") next.watchdogMS = unsignedOf(key, value, maxWatchdogMS);
            else if (key == "undelivered") next.undelivered = boolOf(key, value);
            else return "unknown fault \"" + key + "\"";
        }
    } catch (const Invalid& error) {
        return error.text;
    }
    *this = std::move(next);
    return std::nullopt;
}

// Call faults come with their running counts, and results are written as numbers even if they were
// set by name.
json Faults::toJson() const {
    auto calls = json::array();
    // This local hides the member of the same name, hence this->calls in the loop.
    for (const auto& [selector, fault] : this->calls) {
        json item = {{"selector", selector}, {"result", fault.result}, {"after", fault.after},
                     {"passed", fault.passed}, {"failed", fault.failed}};
        // Null stands for no limit, which a 0 could not express, as 0 means that no call fails.
        item["times"] = fault.times ? json(*fault.times) : json();
        calls.push_back(std::move(item));
    }
    return {{"open", open},
            {"match", match},
            {"descendants", descendants},
            {"call", std::move(calls)},
            {"driver", driver},
            {"trackpad", deviceJson(trackpad)},
            {"mouse", deviceJson(mouse)},
            {"statusVersion", statusVersion},
            {"statusSize", statusSize},
            {"watchdog", watchdogName(watchdog)},
            {"watchdogMS", watchdogMS},
            {"undelivered", undelivered}};
}

} // namespace corvane::vdriver
