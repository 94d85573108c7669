// The helper's status file as the setup app's side decodes it. A document decodes exactly
// when its three required keys and five optional ones have the right types and values; what
// decodes must encode to compact JSON with just the keys it holds, which decodes equal.
#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/Property.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace {

using namespace corvane;
using corvane::fuzz::require;
using corvane::fuzz::shown;

constexpr const char* optionalBooleans[] = {"trackpad", "mouse", "mouseDriver"};
constexpr const char* optionalStrings[] = {"port", "relay"};

// What a plain reading of the document says: it must decode, must not, or (an integral
// number written as a float for the pid) either way is fine.
enum class Expect { valid, invalid, either };

Expect expected(const std::string& text) {
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return Expect::invalid;
    const auto state = document.find("state");
    if (state == document.end() || !state->is_string() ||
        !HelperStatus::stateFromName(state->get_ref<const std::string&>()))
        return Expect::invalid;
    const auto detail = document.find("detail");
    if (detail == document.end() || !detail->is_string()) return Expect::invalid;
    for (const char* key : optionalBooleans) {
        const auto value = document.find(key);
        if (value != document.end() && !value->is_null() && !value->is_boolean()) return Expect::invalid;
    }
    for (const char* key : optionalStrings) {
        const auto value = document.find(key);
        if (value != document.end() && !value->is_null() && !value->is_string()) return Expect::invalid;
    }
    const auto pid = document.find("pid");
    if (pid == document.end() || !pid->is_number()) return Expect::invalid;
    if (pid->is_number_float()) return Expect::either;
    constexpr auto high = std::numeric_limits<std::int32_t>::max();
    constexpr auto low = std::numeric_limits<std::int32_t>::min();
    if (pid->is_number_unsigned()) return pid->get<std::uint64_t>() <= std::uint64_t{high} ? Expect::valid : Expect::invalid;
    const auto value = pid->get<std::int64_t>();
    return value >= low && value <= high ? Expect::valid : Expect::invalid;
}

void checkEncoding(const HelperStatus& status) {
    const std::string json = status.toJson();
    const auto document = nlohmann::json::parse(json, nullptr, false);
    require(!document.is_discarded() && document.is_object(), "a status encodes to one JSON object", shown(json));
    // Re-dumped in its own key order, compact JSON comes out unchanged.
    require(nlohmann::ordered_json::parse(json).dump() == json, "a status encodes compactly", shown(json));
    const std::size_t keys = 3 + status.trackpad.has_value() + status.mouse.has_value() +
                             status.mouseDriver.has_value() + status.port.has_value() + status.relay.has_value();
    require(document.size() == keys && document.contains("state") && document.contains("detail") &&
                document.contains("pid"),
            "a status encodes the three required keys and only the optional ones it holds", shown(json));
    for (const char* key : optionalBooleans)
        require(!document.contains(key) || document[key].is_boolean(), "an optional flag is never written as null");
    for (const char* key : optionalStrings)
        require(!document.contains(key) || document[key].is_string(), "an optional text is never written as null");

    const auto back = HelperStatus::fromJson(json);
    require(back.has_value(), "an encoded status decodes", shown(json));
    require(*back == status, "an encoded status decodes equal", shown(json));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto status = HelperStatus::fromJson(text);
    const Expect expect = expected(text);
    if (expect == Expect::valid) require(status.has_value(), "a well-formed status document decodes", shown(text));
    if (expect == Expect::invalid) require(!status.has_value(), "a document that breaks a rule does not decode", shown(text));
    if (status) checkEncoding(*status);
    return 0;
}
