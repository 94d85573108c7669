#include "CorvaneInput/coordination/HelperStatus.h"

#include "support/SavedVariable.h"
#include "support/TemporaryStateDirectory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

using corvane::HelperStatus;
using corvane::testing::readText;
using corvane::testing::SavedVariable;
using corvane::testing::TemporaryStateDirectory;
using corvane::testing::writeText;
using State = HelperStatus::State;

namespace {

// Every optional has a value here. The mouse is set to false rather than left out, so an encoder
// that dropped false values would fail the comparison.
HelperStatus fullStatus() {
    HelperStatus status;
    status.state = State::running;
    status.detail = "Connected to the bridge.";
    status.pid = 4321;
    status.trackpad = true;
    status.mouse = false;
    status.mouseDriver = true;
    status.port = "/dev/cu.usbmodem1101";
    status.relay = "/Users/me/Library/Application Support/Corvane/console.sock";
    return status;
}

// The pid is inserted as raw text, so a caller can pass any number at all. Only the three required
// keys are written.
std::string document(const std::string& pidText, const std::string& state = "running") {
    return R"({"state":")" + state + R"(","detail":"d","pid":)" + pidText + "}";
}

} // namespace

TEST(HelperStatusTest, StatesAreWrittenByTheirNames) {
    // The names are part of the file format, so renaming one makes files unreadable to a program
    // that still uses the old name.
    const std::pair<State, const char*> table[] = {
        {State::searching, "searching"}, {State::consoleBusy, "consoleBusy"}, {State::connecting, "connecting"},
        {State::yielded, "yielded"},     {State::otherFirmware, "otherFirmware"}, {State::noDriver, "noDriver"},
        {State::refused, "refused"},     {State::running, "running"},
    };
    for (const auto& [state, name] : table) {
        HelperStatus status;
        status.state = state;
        status.pid = 7;
        auto json = nlohmann::json::parse(status.toJson());
        EXPECT_EQ(json["state"], name);
        auto decoded = HelperStatus::fromJson(status.toJson());
        ASSERT_TRUE(decoded) << name;
        EXPECT_EQ(decoded->state, state) << name;
    }
}

TEST(HelperStatusTest, FullStatusRoundTripsWithEveryKey) {
    auto status = fullStatus();
    auto text = status.toJson();
    EXPECT_EQ(text.find('\n'), std::string::npos) << "compact, one line";

    auto json = nlohmann::json::parse(text);
    // Parsed values are compared, so key order does not matter, but a missing or additional key
    // fails.
    EXPECT_EQ(json, nlohmann::json::parse(R"({"state":"running","detail":"Connected to the bridge.","pid":4321,
        "trackpad":true,"mouse":false,"mouseDriver":true,"port":"/dev/cu.usbmodem1101",
        "relay":"/Users/me/Library/Application Support/Corvane/console.sock"})"));

    auto decoded = HelperStatus::fromJson(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, status);
}

TEST(HelperStatusTest, AbsentOptionalsLeaveExactlyThreeKeys) {
    HelperStatus status;
    status.state = State::searching;
    status.detail = "No bridge is connected.";
    status.pid = 99;
    auto json = nlohmann::json::parse(status.toJson());
    ASSERT_TRUE(json.is_object());
    // An optional without a value leaves its key out altogether; it is not written as null.
    EXPECT_EQ(json, nlohmann::json::parse(R"({"state":"searching","detail":"No bridge is connected.","pid":99})"));
    EXPECT_EQ(HelperStatus::fromJson(status.toJson()), status);
}

TEST(HelperStatusTest, DetailThatIsNotUtf8IsStillWritten) {
    HelperStatus status;
    // The byte 0xff never occurs in UTF-8, and the JSON library's dump throws on it by default, so
    // the encoder has to choose another way of handling it.
    status.detail = "bad \xff byte";
    status.pid = 1;
    auto decoded = HelperStatus::fromJson(status.toJson());
    ASSERT_TRUE(decoded);
    // Only the text before the bad byte is fixed; what takes its place is left open.
    EXPECT_EQ(decoded->detail.substr(0, 4), "bad ");
}

TEST(HelperStatusTest, InvalidDocumentsDecodeToNothing) {
    // The rows cover text that is not an object, each required key missing, unknown states, wrong
    // types and trailing text. State names are case sensitive. The pid must fit a signed 32-bit
    // integer: 2147483648 and -2147483649 each lie one step outside. An optional of the wrong type
    // spoils the whole document instead of counting as absent.
    const char* table[] = {
        "",
        "not json",
        "[]",
        R"("running")",
        R"({"detail":"d","pid":1})",
        R"({"state":"running","pid":1})",
        R"({"state":"running","detail":"d"})",
        R"({"state":"paused","detail":"d","pid":1})",
        R"({"state":"Running","detail":"d","pid":1})",
        R"({"state":7,"detail":"d","pid":1})",
        R"({"state":"running","detail":null,"pid":1})",
        R"({"state":"running","detail":"d","pid":"1"})",
        R"({"state":"running","detail":"d","pid":null})",
        R"({"state":"running","detail":"d","pid":1.5})",
        R"({"state":"running","detail":"d","pid":2147483648})",
        R"({"state":"running","detail":"d","pid":-2147483649})",
        R"({"state":"running","detail":"d","pid":1,"trackpad":"yes"})",
        R"({"state":"running","detail":"d","pid":1,"mouseDriver":1})",
        R"({"state":"running","detail":"d","pid":1,"port":5})",
        R"({"state":"running","detail":"d","pid":1} trailing)",
    };
    for (const char* text : table) EXPECT_FALSE(HelperStatus::fromJson(text)) << text;
}

TEST(HelperStatusTest, NullOrMissingOptionalsAndUnknownKeysAreAccepted) {
    auto withNulls = HelperStatus::fromJson(
        R"({"state":"yielded","detail":"d","pid":5,"trackpad":null,"mouse":null,"mouseDriver":null,"port":null,"relay":null})");
    ASSERT_TRUE(withNulls);
    EXPECT_EQ(withNulls->state, State::yielded);
    // In a condition an optional tells whether it holds a value, so a stored false would also be
    // noticed here.
    EXPECT_FALSE(withNulls->trackpad || withNulls->mouse || withNulls->mouseDriver || withNulls->port || withNulls->relay);

    auto withExtra = HelperStatus::fromJson(R"({"version":3,"state":"running","detail":"d","pid":5,"mouse":true,
        "nested":{"a":[1,2]}})");
    ASSERT_TRUE(withExtra);
    EXPECT_EQ(withExtra->mouse, true);
    EXPECT_FALSE(withExtra->trackpad);

    // This is the largest accepted pid, one below the value refused in the previous test. It also
    // shows that decoding alone does not ask whether the process exists.
    auto limits = HelperStatus::fromJson(document("2147483647"));
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->pid, 2147483647);
}

TEST(HelperStatusTest, ReadGivesOnlyTheStatusOfALiveWriter) {
    TemporaryStateDirectory directory;
    auto path = HelperStatus::url();
    // The test's own pid is certain to be alive. The others are well-formed numbers that fromJson
    // can decode, so it is the check of the process that turns them away.
    const std::pair<std::string, bool> table[] = {
        {std::to_string(getpid()), true},
        {"0", false},
        {"-1", false},
        {std::to_string(corvane::testing::deadProcessId()), false},
    };
    for (const auto& [pidText, valid] : table) {
        writeText(path, document(pidText));
        EXPECT_EQ(HelperStatus::read(path).has_value(), valid) << pidText;
    }
    // The pid is alive here, which leaves the unknown state as the reason for the refusal.
    writeText(path, document(std::to_string(getpid()), "stopped"));
    EXPECT_FALSE(HelperStatus::read(path)) << "unknown state";
    EXPECT_FALSE(HelperStatus::read(directory.file("missing.json")));
    EXPECT_FALSE(HelperStatus::read(directory.path())) << "a directory is not a status";
}

TEST(HelperStatusTest, ProcessOfAnotherUserCountsAsAlive) {
    TemporaryStateDirectory directory;
    chmod(directory.path().c_str(), 0755);  // readable by the child once it is another user
    auto path = HelperStatus::url();
    // Signalling a process of another user is normally not permitted, but that answer still proves
    // that the process exists. Treating it as dead would hide a helper that runs under another
    // account.
    auto owner = corvane::testing::processOfAnotherUser();
    writeText(path, document(std::to_string(owner)));
    auto result = corvane::testing::probeAsOtherUser(
        [&] { return corvane::processIsAlive(owner) && HelperStatus::read(path).has_value(); });
    // An empty result means that the probe could not be run, which says nothing about the code, so
    // the test is skipped.
    if (!result) GTEST_SKIP() << "cannot run a probe as another user here";
    EXPECT_TRUE(*result);
}

TEST(HelperStatusTest, ProcessIsAliveRejectsPidsThatNameGroups) {
    EXPECT_TRUE(corvane::processIsAlive(getpid()));
    // To kill(), 0 means the caller's own process group and -1 means every process it may signal.
    // Such a probe could succeed without any single process having that pid.
    EXPECT_FALSE(corvane::processIsAlive(0));
    EXPECT_FALSE(corvane::processIsAlive(-1));
    EXPECT_FALSE(corvane::processIsAlive(corvane::testing::deadProcessId()));
}

TEST(HelperStatusTest, StatusFileLivesInTheStateDirectory) {
    TemporaryStateDirectory directory;
    EXPECT_EQ(HelperStatus::directory(), directory.path());
    EXPECT_EQ(HelperStatus::url(), directory.file("input-helper.json"));
}

TEST(HelperStatusTest, WriteCreatesTheDirectoryWithItsParents) {
    TemporaryStateDirectory root;
    SavedVariable saved("CORVANE_STATE_DIR");
    // None of the three levels exists yet, so creating just the last one would fail.
    auto nested = root.file("a/b/c");
    setenv("CORVANE_STATE_DIR", nested.c_str(), 1);
    auto status = fullStatus();
    status.write(HelperStatus::url());
    EXPECT_EQ(HelperStatus::fromJson(readText(nested + "/input-helper.json")), status);
}

TEST(HelperStatusTest, WriteReplacesTheFileAsAWholeAndLeavesNoTemporaryFile) {
    TemporaryStateDirectory directory;
    auto path = HelperStatus::url();
    auto first = fullStatus();
    first.write(path);

    // A reader that opened the old file keeps reading the old, complete content.
    int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    // The second status differs in its state, its text and its number of keys, so old and new
    // content cannot be confused.
    auto second = fullStatus();
    second.state = State::yielded;
    second.detail = "The setup app is using the bridge.";
    second.trackpad.reset();
    second.write(path);

    // The buffer is larger than the document, and it is cut to the bytes read below because
    // trailing zero bytes would make the JSON invalid. Had the file been rewritten in place, this
    // descriptor would see the new content.
    std::string old(4096, '\0');
    auto count = ::read(reader, old.data(), old.size());
    close(reader);
    ASSERT_GT(count, 0);
    old.resize(static_cast<std::size_t>(count));
    EXPECT_EQ(HelperStatus::fromJson(old), first);
    EXPECT_EQ(HelperStatus::fromJson(readText(path)), second);
    // A leftover temporary file would appear as a second entry.
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"input-helper.json"});
}

TEST(HelperStatusTest, FailedWritesAreIgnoredAndCleanedUp) {
    TemporaryStateDirectory directory;
    // The target is a directory: the rename fails after the temporary file was written.
    auto blocked = directory.file("input-helper.json");
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    // The entry inside keeps the blocking directory from being empty, so it cannot simply be
    // replaced or removed.
    ASSERT_EQ(mkdir((blocked + "/inside").c_str(), 0755), 0);
    fullStatus().write(blocked);
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"input-helper.json"});

    // The parent cannot be created because a file stands in its way.
    writeText(directory.file("file"), "x");
    // The call returns normally: a status that cannot be written must not disturb the caller.
    fullStatus().write(directory.file("file/sub/input-helper.json"));
    EXPECT_EQ(readText(directory.file("file")), "x");
    EXPECT_FALSE(HelperStatus::read(directory.file("file/sub/input-helper.json")));
}
