// The driver's status block and the JSON printed from it. A block that parses must give its
// words back field by field and survive the JSON round trip; JSON that reads back must print
// to JSON that reads back equal. Nothing may escape but the reader's own Error.
//
// Input: the first byte chooses: even, the rest is the block (host-order 64-bit words);
// odd, the rest is JSON text.
#include "CorvaneInput/driver/DriverStatus.h"
#include "support/Property.h"

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using namespace corvane;
using corvane::fuzz::require;
using corvane::fuzz::shown;

std::vector<std::uint64_t> wordsOf(const DriverStatus& status) {
    std::vector<std::uint64_t> words{1, status.build};
    for (const DriverStatus::Device* device : {&status.trackpad, &status.mouse}) {
        words.insert(words.end(), {device->present ? 1u : 0u, device->accepted, device->refused, device->undelivered,
                                   device->watchdogReleases, device->lastReleaseMS});
    }
    return words;
}

bool deviceMatches(const DriverStatus::Device& device, const std::vector<std::uint64_t>& words, std::size_t at) {
    return device.present == (words[at] != 0) && device.accepted == words[at + 1] && device.refused == words[at + 2] &&
           device.undelivered == words[at + 3] && device.watchdogReleases == words[at + 4] &&
           device.lastReleaseMS == words[at + 5];
}

// The printed forms of a status that is known to be good.
void checkForms(const DriverStatus& status) {
    const std::string json = status.json();
    require(json.find_first_of(" \t\r\n") == std::string::npos, "the status JSON has no whitespace", json);
    // nlohmann's default object keeps keys sorted, so a re-dump is the canonical form.
    require(nlohmann::json::parse(json).dump() == json, "the status JSON has sorted keys and plain numbers", json);
    DriverStatus back;
    try {
        back = DriverStatus::fromJson(json);
    } catch (const Error& error) {
        corvane::fuzz::fail("the status JSON reads back", json + ": " + error.what());
    }
    require(back == status, "the status JSON reads back equal", json);

    const std::string summary = status.summary();
    require(summary.starts_with("Driver build " + std::to_string(status.build) + ". ") && summary.ends_with("."),
            "the summary names the build and ends with a full stop", summary);
}

void block(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint64_t> words(size / 8);
    if (!words.empty()) std::memcpy(words.data(), data, words.size() * 8);
    const auto status = DriverStatus::parse(words);
    const bool layout = words.size() == 14 && words[0] == 1;
    require(status.has_value() == layout, "a block parses exactly when it has 14 words and layout version 1");
    if (!status) return;
    require(status->build == words[1] && deviceMatches(status->trackpad, words, 2) &&
                deviceMatches(status->mouse, words, 8),
            "each field comes from its own word");
    const auto again = DriverStatus::parse(wordsOf(*status));
    require(again && *again == *status, "the words of a parsed status parse to the same status");
    checkForms(*status);
}

void text(const std::uint8_t* data, std::size_t size) {
    const std::string json(reinterpret_cast<const char*>(data), size);
    DriverStatus status;
    try {
        status = DriverStatus::fromJson(json);
    } catch (const Error&) {
        return;  // refused, as it should be, with the reader's own error
    }
    require(nlohmann::json::accept(json), "only valid JSON reads as a status", shown(json));
    checkForms(status);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    if (data[0] % 2 == 0) {
        block(data + 1, size - 1);
    } else {
        text(data + 1, size - 1);
    }
    return 0;
}
