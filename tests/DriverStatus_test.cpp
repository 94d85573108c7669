/*
 * Pins the forms a driver status takes: the block of fourteen 64-bit words it is parsed from, the
 * sentence shown to people, and the JSON that is written and read back. Parsing turns down a block
 * of another layout, and JSON reading turns down a missing key or a wrong type. The last tests
 * fetch the block through a fake driver, by the static read and over an open connection, and tell
 * a failed call from an answer that cannot be parsed.
 */
#include "CorvaneInput/driver/DriverStatus.h"
#include "support/FakeDriver.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

using namespace corvane;
using corvane::testing::FakeDriver;
using corvane::testing::statusBlock;
using corvane::testing::statusWords;

namespace {

constexpr std::uint64_t maxWord = std::numeric_limits<std::uint64_t>::max();

// Must be kept in step with the JSON text below, since the tests compare the two in both
// directions.
DriverStatus example() {
    DriverStatus status;
    status.build = 7;
    status.trackpad = {true, 101, 0, 0, 1, 610};
    status.mouse = {true, 0, 0, 0, 0, 0};
    return status;
}

// Compared as whole text, so the alphabetical key order and the lack of spaces are part of what is
// checked.
constexpr const char* exampleJson =
    R"({"build":7,"mouse":{"accepted":0,"lastReleaseMS":0,"present":true,"refused":0,"undelivered":0,)"
    R"("watchdogReleases":0},"trackpad":{"accepted":101,"lastReleaseMS":610,"present":true,"refused":0,)"
    R"("undelivered":0,"watchdogReleases":1}})";

DriverStatus allAtMaximum() {
    DriverStatus status;
    status.build = maxWord;
    status.trackpad = {true, maxWord, maxWord, maxWord, maxWord, maxWord};
    status.mouse = status.trackpad;
    return status;
}

// FAIL returns only from this helper, so a caller's loop goes on to its next case. An exception of
// another type is not caught here and fails the calling test.
void expectIo(const std::function<void()>& action, const std::string& operation, iokit::IOReturn code) {
    try {
        action();
        FAIL() << "no error";
    } catch (const NativeDeviceError& e) {
        EXPECT_EQ(e.which(), NativeDeviceError::Case::io);
        EXPECT_EQ(e.operation(), operation);
        EXPECT_EQ(e.code(), code);
    }
}

} // namespace

TEST(DriverStatusParse, ReadsEveryWordFromItsPlace) {
    // Word 0 is the layout, word 1 the build, words 2 to 7 the trackpad and words 8 to 13 the
    // mouse. The counters all differ, so two swapped fields would show.
    std::vector<std::uint64_t> words{1, 42, 5, 11, 12, 13, 14, 15, 0, 21, 22, 23, 24, 25};
    auto status = DriverStatus::parse(words);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->build, 42u);
    // Any non-zero word means present, not only 1.
    EXPECT_EQ(status->trackpad, (DriverStatus::Device{true, 11, 12, 13, 14, 15}));
    EXPECT_EQ(status->mouse, (DriverStatus::Device{false, 21, 22, 23, 24, 25}));
}

TEST(DriverStatusParse, RejectsOtherLayouts) {
    auto good = statusWords(example());
    // Both a wrong length and a wrong layout number must be refused. The unaltered words are
    // parsed last, which shows that the change in each case caused the refusal.
    std::vector<std::vector<std::uint64_t>> cases{
        std::vector<std::uint64_t>(good.begin(), good.end() - 1),  // 13 words
        [&] { auto w = good; w.push_back(0); return w; }(),         // 15 words
        statusWords(example(), 0),
        statusWords(example(), 2),
        {},
    };
    for (const auto& words : cases) EXPECT_FALSE(DriverStatus::parse(words)) << words.size() << " words";
    EXPECT_EQ(DriverStatus::parse(good), example());
}

TEST(DriverStatusSummary, Cases) {
    struct Case {
        DriverStatus::Device trackpad;
        DriverStatus::Device mouse;
        std::string text;
    };
    // An absent device hides its counters, here the nines. Undelivered frames are mentioned only
    // when there are some, whereas zero refusals are still printed. One release takes the
    // singular, zero and two the plural.
    const Case cases[] = {
        {{true, 101, 0, 0, 1, 610}, {false, 9, 9, 9, 9, 9},
         "Driver build 7. Trackpad: 101 frames, 0 refused, 1 watchdog release. Mouse: not in this driver."},
        {{true, 101, 0, 3, 0, 0}, {true, 4, 1, 0, 2, 600},
         "Driver build 7. Trackpad: 101 frames, 0 refused, 3 not delivered, 0 watchdog releases. "
         "Mouse: 4 frames, 1 refused, 2 watchdog releases."},
        {{false, 0, 0, 0, 0, 0}, {true, 0, 0, 0, 0, 0},
         "Driver build 7. Trackpad: not in this driver. Mouse: 0 frames, 0 refused, 0 watchdog releases."},
    };
    for (const auto& c : cases) {
        DriverStatus status;
        status.build = 7;
        status.trackpad = c.trackpad;
        status.mouse = c.mouse;
        EXPECT_EQ(status.summary(), c.text);
    }
}

TEST(DriverStatusJson, MatchesTheDocumentedExample) {
    EXPECT_EQ(example().json(), exampleJson);
    EXPECT_EQ(DriverStatus::fromJson(exampleJson), example());
}

TEST(DriverStatusJson, AllCountersAtMaximumPrintInFull) {
    const std::string n = "18446744073709551615";
    const std::string device = "Trackpad: " + n + " frames, " + n + " refused, " + n + " not delivered, " + n +
                               " watchdog releases";
    const DriverStatus status = allAtMaximum();
    // Dropping the first 8 characters removes the word Trackpad, so the rest can follow Mouse.
    EXPECT_EQ(status.summary(), "Driver build " + n + ". " + device + ". Mouse" + device.substr(8) + ".");

    const std::string object = R"({"accepted":)" + n + R"(,"lastReleaseMS":)" + n + R"(,"present":true,"refused":)" +
                               n + R"(,"undelivered":)" + n + R"(,"watchdogReleases":)" + n + "}";
    const std::string json = status.json();
    EXPECT_EQ(json, R"({"build":)" + n + R"(,"mouse":)" + object + R"(,"trackpad":)" + object + "}");
    // This text has 433 characters. Writing false for present adds one per device, so 435 is the
    // longest a status can get.
    EXPECT_LE(json.size(), 435u);  // fits one diagnostic line
    // The top value would not survive a detour through a double, so the counters must be read back
    // as 64-bit integers.
    EXPECT_EQ(DriverStatus::fromJson(json), status);
}

TEST(DriverStatusJson, RoundTripKeepsEveryField) {
    DriverStatus status;
    status.build = 3;
    // Unlike the summary, the JSON keeps the counters of an absent device.
    status.trackpad = {false, 1, 2, 3, 4, 5};
    status.mouse = {true, 6, 7, 8, 9, 10};
    EXPECT_EQ(DriverStatus::fromJson(status.json()), status);
}

TEST(DriverStatusJson, EveryKeyIsRequired) {
    const auto full = nlohmann::json::parse(exampleJson);
    // Three top-level keys, and six for each device added below, make 15 removals. Each pairs the
    // path to erase with the name the error must give, such as mouse.accepted.
    std::vector<std::pair<std::vector<std::string>, std::string>> removals{{{"build"}, "build"},
                                                                            {{"mouse"}, "mouse"},
                                                                            {{"trackpad"}, "trackpad"}};
    for (const auto* device : {"mouse", "trackpad"})
        for (const auto& [key, value] : full[device].items())
            removals.push_back({{device, key}, std::string(device) + "." + key});
    for (const auto& [path, name] : removals) {
        auto document = full;
        if (path.size() == 1)
            document.erase(path[0]);
        else
            document[path[0]].erase(path[1]);
        try {
            DriverStatus::fromJson(document.dump());
            ADD_FAILURE() << "accepted without " << name;
        } catch (const Error& e) {
            // The closing quote matters: without it, a message about mouse.accepted would also
            // pass for a missing mouse.
            EXPECT_NE(e.description().find("\"" + name + "\""), std::string::npos) << e.description();
        }
    }
}

TEST(DriverStatusJson, RejectsWrongTypes) {
    const auto full = nlohmann::json::parse(exampleJson);
    // Nothing is converted: a count must be a non-negative integer, so neither 7.5, the text 7 nor
    // true will do, and present must be a boolean, not 1.
    std::vector<std::pair<std::string, nlohmann::json>> cases{
        {"/build", -1},      {"/build", 7.5},           {"/build", "7"},     {"/trackpad/present", 1},
        {"/mouse/accepted", -3}, {"/mouse/refused", nullptr}, {"/mouse", nlohmann::json::array()},
        {"/trackpad/watchdogReleases", true},
    };
    for (const auto& [pointer, value] : cases) {
        auto document = full;
        document[nlohmann::json::json_pointer(pointer)] = value;
        EXPECT_THROW(DriverStatus::fromJson(document.dump()), Error) << pointer << " = " << value.dump();
    }
    // Text that does not parse and valid JSON that is no object must both end in the project's own
    // Error, not in an exception of the JSON library.
    for (const char* text : {"", "{", "[]", "7", "{\"build\":7,}"})
        EXPECT_THROW(DriverStatus::fromJson(text), Error) << text;
}

TEST(DriverStatusRead, ReadsTheBlockOnSelectorTwoAndCloses) {
    FakeDriver driver;
    driver.state = example();
    EXPECT_EQ(DriverStatus::read(), example());
    ASSERT_EQ(driver.registry.calls.size(), 1u);
    EXPECT_EQ(driver.registry.calls[0].selector, 2u);
    EXPECT_TRUE(driver.registry.calls[0].input.empty());
    EXPECT_EQ(driver.registry.openClients, 0);
}

TEST(DriverStatusRead, FailuresOfTheCallAndTheLayout) {
    const std::string layout = "Driver status (unexpected layout)";
    struct Case {
        iokit::IOReturn result;
        std::vector<std::uint8_t> output;
        std::string operation;
        iokit::IOReturn code;
    };
    auto block = statusBlock(example());
    // The full block is 14 words of 8 bytes, 112 in all, so 104 bytes are one word short. A call
    // that succeeds with an unusable block is reported as an underrun under the layout's name. A
    // call that fails keeps its own code, even when a good block came with it.
    const Case cases[] = {
        {iokit::kIOReturnSuccess, std::vector<std::uint8_t>(block.begin(), block.begin() + 104), layout,
         iokit::kIOReturnUnderrun},
        {iokit::kIOReturnSuccess, statusBlock(example(), 2), layout, iokit::kIOReturnUnderrun},
        {iokit::kIOReturnSuccess, {}, layout, iokit::kIOReturnUnderrun},
        {iokit::kIOReturnBusy, block, "Driver status", iokit::kIOReturnBusy},
        {iokit::kIOReturnError, {}, "Driver status", iokit::kIOReturnError},
    };
    for (const auto& c : cases) {
        corvane::testing::FakeRegistry registry;
        registry.publishDriver();
        registry.onCall = [&](const corvane::testing::RecordedCall&, std::vector<std::uint8_t>& output) {
            output = c.output;
            return c.result;
        };
        expectIo([] { DriverStatus::read(); }, c.operation, c.code);
        EXPECT_EQ(registry.openClients, 0);

        // The same failures from an open connection, which stays usable afterwards.
        DriverConnection connection;
        expectIo([&] { connection.status(); }, c.operation, c.code);
        // Without the hook the fake answers from its stored block again, so the same connection
        // must now read a good status.
        registry.onCall = nullptr;
        registry.statusBlock = block;
        EXPECT_EQ(connection.status(), example());
    }
}
