#include "CorvaneInput/driver/DriverStatus.h"
#include "CorvaneInput/driver/NativeMouseDevice.h"
#include "CorvaneInput/driver/NativeTrackpadDevice.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace corvane {

namespace {

constexpr std::uint32_t statusSelector = 2;
constexpr std::uint64_t layoutVersion = 1;
constexpr std::size_t trackpadWord = 2;
constexpr std::size_t mouseWord = 8;

DriverStatus::Device deviceAt(std::span<const std::uint64_t> words, std::size_t b) {
    DriverStatus::Device device;
    device.present = words[b] != 0;
    device.accepted = words[b + 1];
    device.refused = words[b + 2];
    device.undelivered = words[b + 3];
    device.watchdogReleases = words[b + 4];
    device.lastReleaseMS = words[b + 5];
    return device;
}

std::string devicePart(const char* name, const DriverStatus::Device& device) {
    std::string text = name;
    if (!device.present) return text + ": not in this driver";
    text += ": " + std::to_string(device.accepted) + " frames, " + std::to_string(device.refused) + " refused";
    if (device.undelivered != 0) text += ", " + std::to_string(device.undelivered) + " not delivered";
    text += ", ";
    text += device.watchdogReleases == 1 ? std::string("1 watchdog release")
                                         : std::to_string(device.watchdogReleases) + " watchdog releases";
    return text;
}

nlohmann::json deviceJson(const DriverStatus::Device& device) {
    nlohmann::json object = nlohmann::json::object();
    object["accepted"] = device.accepted;
    object["lastReleaseMS"] = device.lastReleaseMS;
    object["present"] = device.present;
    object["refused"] = device.refused;
    object["undelivered"] = device.undelivered;
    object["watchdogReleases"] = device.watchdogReleases;
    return object;
}

[[noreturn]] void badJson(const std::string& why) { throw Error("Driver status JSON " + why); }

const nlohmann::json& member(const nlohmann::json& object, const std::string& key, const std::string& path) {
    auto found = object.find(key);
    if (found == object.end()) badJson("has no \"" + path + "\"");
    return *found;
}

std::uint64_t counter(const nlohmann::json& object, const std::string& key, const std::string& path) {
    const auto& value = member(object, key, path);
    // Non-negative integers parse as unsigned; anything else (negative, fraction, text) is wrong.
    if (!value.is_number_unsigned()) badJson("has \"" + path + "\" that is not a non-negative integer");
    return value.get<std::uint64_t>();
}

const nlohmann::json& objectMember(const nlohmann::json& object, const std::string& key) {
    const auto& value = member(object, key, key);
    if (!value.is_object()) badJson("has \"" + key + "\" that is not an object");
    return value;
}

DriverStatus::Device deviceFromJson(const nlohmann::json& object, const std::string& name) {
    DriverStatus::Device device;
    device.accepted = counter(object, "accepted", name + ".accepted");
    device.lastReleaseMS = counter(object, "lastReleaseMS", name + ".lastReleaseMS");
    const auto& present = member(object, "present", name + ".present");
    if (!present.is_boolean()) badJson("has \"" + name + ".present\" that is not true or false");
    device.present = present.get<bool>();
    device.refused = counter(object, "refused", name + ".refused");
    device.undelivered = counter(object, "undelivered", name + ".undelivered");
    device.watchdogReleases = counter(object, "watchdogReleases", name + ".watchdogReleases");
    return device;
}

// Sleeps the whole time even when a signal interrupts it.
void pause(std::uint64_t micros) {
    timespec remaining{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

const DriverStatus::Device& tested(const DriverStatus& status, bool mouse) {
    return mouse ? status.mouse : status.trackpad;
}

DriverConnection::Device target(bool mouse) {
    return mouse ? DriverConnection::Device::mouse : DriverConnection::Device::trackpad;
}

} // namespace

std::optional<DriverStatus> DriverStatus::parse(std::span<const std::uint64_t> words) {
    if (words.size() != blockWords || words[0] != layoutVersion) return std::nullopt;
    DriverStatus status;
    status.build = words[1];
    status.trackpad = deviceAt(words, trackpadWord);
    status.mouse = deviceAt(words, mouseWord);
    return status;
}

DriverStatus DriverConnection::status() {
    std::vector<std::uint8_t> output;
    iokit::IOReturn result = client_->call(statusSelector, {}, DriverStatus::blockBytes, output);
    if (result != iokit::kIOReturnSuccess) throw NativeDeviceError::io("Driver status", result);
    std::optional<DriverStatus> parsed;
    if (output.size() == DriverStatus::blockBytes) {
        std::uint64_t words[DriverStatus::blockWords] = {};
        std::memcpy(words, output.data(), DriverStatus::blockBytes);  // host byte order, as the driver wrote it
        parsed = DriverStatus::parse(words);
    }
    if (!parsed) throw NativeDeviceError::io("Driver status (unexpected layout)", iokit::kIOReturnUnderrun);
    return *parsed;
}

DriverStatus DriverStatus::read() {
    DriverConnection connection;
    return connection.status();
}

std::string DriverStatus::summary() const {
    return "Driver build " + std::to_string(build) + ". " + devicePart("Trackpad", trackpad) + ". " +
           devicePart("Mouse", mouse) + ".";
}

std::string DriverStatus::json() const {
    nlohmann::json object = nlohmann::json::object();
    object["build"] = build;
    object["mouse"] = deviceJson(mouse);
    object["trackpad"] = deviceJson(trackpad);
    return object.dump();
}

DriverStatus DriverStatus::fromJson(std::string_view text) {
    nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_discarded()) badJson("is not valid JSON");
    if (!object.is_object()) badJson("is not an object");
    DriverStatus status;
    status.build = counter(object, "build", "build");
    status.mouse = deviceFromJson(objectMember(object, "mouse"), "mouse");
    status.trackpad = deviceFromJson(objectMember(object, "trackpad"), "trackpad");
    return status;
}

namespace DriverCheck {

namespace {
const char* const absentDevice = "The installed driver does not have this device.";
}

Problems neutral(bool mouse) {
    DriverConnection connection;
    const std::uint64_t before = tested(connection.status(), mouse).accepted;
    connection.send(NativeTrackpadDevice::neutralCommand, target(mouse));
    const std::uint64_t after = tested(connection.status(), mouse).accepted;
    // A count that went down (a wrap from 2^64-1 included) is no count of our command: the
    // driver was replaced between the readings, so say so rather than print a wrapped difference.
    if (after < before)
        return {"The driver's accepted count went back from " + std::to_string(before) + " to " +
                std::to_string(after) + "; was the driver restarted?"};
    const std::uint64_t counted = after - before;
    if (counted == 1) return {};
    return {"The driver counted " + std::to_string(counted) + " accepted frames, not 1."};
}

Problems watchdog(bool mouse) {
    DriverConnection connection;
    const DriverStatus::Device before = tested(connection.status(), mouse);
    // A driver without the device refuses every frame, and that error would hide the one
    // answer the test has for it.
    if (!before.present) return {absentDevice};
    for (int index = 0; index < watchdogFrames; ++index) {
        connection.send(restingTouch(mouse, static_cast<std::uint64_t>(index)), target(mouse));
        pause(framePauseMicros);
    }
    pause(silenceMicros);
    const DriverStatus::Device after = tested(connection.status(), mouse);
    Problems problems = verdict(before, after, static_cast<std::uint64_t>(watchdogFrames));
    // A driver that failed the test may still hold the finger we rested (on a Mac, a stuck
    // click): lift it ourselves, now that the counters are read.
    if (!problems.empty()) {
        try {
            connection.send(NativeTrackpadDevice::neutralCommand, target(mouse));
        } catch (const NativeDeviceError& error) {
            problems.push_back("The test's touch could not be lifted afterwards: " + error.description() + ".");
        }
    }
    return problems;
}

std::vector<std::uint8_t> restingTouch(bool mouse, std::uint64_t index) {
    if (mouse) {
        std::vector<std::uint8_t> bytes(std::begin(NativeMouseDevice::frameCommand),
                                        std::end(NativeMouseDevice::frameCommand));
        bytes.insert(bytes.end(), 13, 0x00);
        bytes.insert(bytes.end(), {0x0A, 0x20, 0x03, 0x14, 0x0A, 0x05, 0x00, 0x40});
        return bytes;
    }
    std::vector<std::uint8_t> bytes(std::begin(NativeTrackpadDevice::frameCommand),
                                    std::end(NativeTrackpadDevice::frameCommand));
    // Report time in bits 3..23, no button in bits 0..2.
    const std::uint64_t header = index * 10 * 8;
    bytes.push_back(static_cast<std::uint8_t>(header));
    bytes.push_back(static_cast<std::uint8_t>(header >> 8));
    bytes.push_back(static_cast<std::uint8_t>(header >> 16));
    bytes.insert(bytes.end(), {0x00, 0x00, 0x80, 0x14, 0x0A, 0x1E, 0x28, 0x01, 0x00});
    return bytes;
}

Problems verdict(const DriverStatus::Device& before, const DriverStatus::Device& after, std::uint64_t sent) {
    if (!after.present) return {absentDevice};
    Problems problems;
    // Unsigned subtraction: a counter that went down shows as a huge difference.
    const std::uint64_t accepted = after.accepted - before.accepted;
    const std::uint64_t refused = after.refused - before.refused;
    const std::uint64_t undelivered = after.undelivered - before.undelivered;
    const std::uint64_t releases = after.watchdogReleases - before.watchdogReleases;
    if (accepted != sent)
        problems.push_back("The driver accepted " + std::to_string(accepted) + " frames of the " +
                           std::to_string(sent) + " sent. Was the helper or the device also sending?");
    if (refused != 0) problems.push_back("The driver refused " + std::to_string(refused) + " frames.");
    if (undelivered != 0) problems.push_back("macOS did not take " + std::to_string(undelivered) + " frames.");
    if (releases == 1) {
        if (after.lastReleaseMS < releaseMinMS || after.lastReleaseMS > releaseMaxMS)
            problems.push_back("The watchdog released after " + std::to_string(after.lastReleaseMS) +
                               " ms of silence, not " + std::to_string(releaseMinMS) + " to " +
                               std::to_string(releaseMaxMS) + ".");
    } else if (releases == 0) {
        problems.push_back("The watchdog did not release the touch: it is still down.");
    } else {
        problems.push_back("The watchdog released " + std::to_string(releases) + " times, not once.");
    }
    return problems;
}

} // namespace DriverCheck

} // namespace corvane
