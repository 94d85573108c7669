/*
 * Turns a helper's status into one line of JSON and back, and decides whether a status found on
 * disk still counts. Writing goes from the struct through toJson to an atomic file replacement.
 * Reading runs the other way: file content, then fromJson, which accepts or rejects the document
 * as a whole, then a check that the recorded process is alive. Unknown keys are ignored, while a
 * missing required field or a wrongly typed known one yields no status at all.
 */
#include "CorvaneInput/coordination/HelperStatus.h"

#include "CorvaneInput/coordination/StateDirectory.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <type_traits>

namespace corvane {

namespace {

// Must stay in the order of the State enumerators: stateName uses the enum value as an index here,
// and stateFromName casts the index back, so "yielded" at index 3 is State::yielded.
constexpr const char* stateNames[] = {"searching", "consoleBusy", "connecting", "yielded",
                                      "otherFirmware", "noDriver", "refused", "running"};

// JSON has one number type, so an integral 3.0 is as good a pid as 3.
std::optional<std::int32_t> int32Value(const nlohmann::json& value) {
    constexpr auto low = std::numeric_limits<std::int32_t>::min();
    constexpr auto high = std::numeric_limits<std::int32_t>::max();
    // Tested before is_number_integer, which is also true for unsigned values: read as int64, a
    // number above that range would wrap and could slip past the limits.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(high)) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < low || v > high) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    if (value.is_number_float()) {
        double v = value.get<double>();
        // The range test comes before the cast because converting an out-of-range double is
        // undefined; written negated, it also turns NaN away. 3.5 truncates to 3, differs from
        // itself and is refused.
        if (!(v >= low && v <= high) || std::trunc(v) != v) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    return std::nullopt;
}

// Missing and null both mean absent; any other type spoils the document.
template <typename T>
bool decodeOptional(const nlohmann::json& document, const char* key, std::optional<T>& field) {
    auto found = document.find(key);
    if (found == document.end() || found->is_null()) return true;
    if constexpr (std::is_same_v<T, bool>) {
        if (!found->is_boolean()) return false;
    } else {
        if (!found->is_string()) return false;
    }
    field = found->template get<T>();
    return true;
}

} // namespace

const char* HelperStatus::stateName(State state) { return stateNames[static_cast<int>(state)]; }

std::optional<HelperStatus::State> HelperStatus::stateFromName(std::string_view name) {
    for (std::size_t i = 0; i < std::size(stateNames); ++i)
        if (name == stateNames[i]) return static_cast<State>(i);
    return std::nullopt;
}

std::string HelperStatus::directory() { return StateDirectory::path(); }

std::string HelperStatus::url() { return StateDirectory::statusFile(); }

std::string HelperStatus::toJson() const {
    nlohmann::ordered_json document;
    document["state"] = stateName(state);
    document["detail"] = detail;
    document["pid"] = pid;
    if (trackpad) document["trackpad"] = *trackpad;
    if (mouse) document["mouse"] = *mouse;
    if (mouseDriver) document["mouseDriver"] = *mouseDriver;
    if (port) document["port"] = *port;
    if (relay) document["relay"] = *relay;
    // Texts from the system need not be valid UTF-8; mend them rather than lose the status.
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<HelperStatus> HelperStatus::fromJson(std::string_view text) {
    // The final false makes a syntax error come back as a discarded value instead of an exception.
    auto document = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;

    auto stateValue = document.find("state");
    auto detailValue = document.find("detail");
    auto pidValue = document.find("pid");
    if (stateValue == document.end() || !stateValue->is_string()) return std::nullopt;
    if (detailValue == document.end() || !detailValue->is_string()) return std::nullopt;
    // Only presence is tested here; int32Value judges the type, so a pid given as a string fails
    // below.
    if (pidValue == document.end()) return std::nullopt;

    HelperStatus status;
    // get_ref throws on a non-string, so it relies on the is_string check above.
    auto state = stateFromName(stateValue->get_ref<const std::string&>());
    auto pid = int32Value(*pidValue);
    if (!state || !pid) return std::nullopt;
    status.state = *state;
    status.detail = detailValue->get<std::string>();
    status.pid = *pid;
    if (!decodeOptional(document, "trackpad", status.trackpad) || !decodeOptional(document, "mouse", status.mouse) ||
        !decodeOptional(document, "mouseDriver", status.mouseDriver) || !decodeOptional(document, "port", status.port) ||
        !decodeOptional(document, "relay", status.relay))
        return std::nullopt;
    return status;
}

bool HelperStatus::write(const std::string& path) const {
    try {
        // toJson runs inside the try as well, so a failure to build the text is reported as false
        // too.
        return StateDirectory::replaceAtomically(path, toJson());
    } catch (const std::exception&) {
        return false;  // the previous file stays
    }
}

std::optional<HelperStatus> HelperStatus::read(const std::string& path) {
    auto content = StateDirectory::readFile(path);
    if (!content) return std::nullopt;
    auto status = fromJson(*content);
    // fromJson accepts any 32-bit pid, so a document with pid 0, the struct's default, parses but
    // is dropped here.
    if (!status || status->pid <= 0 || !processIsAlive(status->pid)) return std::nullopt;
    return status;
}

bool processIsAlive(std::int32_t pid) {
    // kill() gives 0 and negative pids a meaning of their own (process groups).
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only tests for the process; EPERM means it exists but belongs
    // to someone we may not signal.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

} // namespace corvane
