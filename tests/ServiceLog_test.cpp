// The service's own log, which keeps on macOS what launchd would drop: lines reach it through
// the process's one writer, and the two files it keeps stay bounded while the newest lines stay.
#include "CorvaneInputCLI/output/StandardStreams.h"
#include "CorvaneInputCLI/service/ServiceLog.h"
#include "support/TemporaryStateDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvane;
using corvane::testing::readText;
using corvane::testing::TemporaryStateDirectory;
using corvane::testing::writeText;

namespace {

// Standard error sent to the log for the test's duration, and given back afterwards.
class LoggedStandardError {
public:
    // The copy has to be made before start() points the descriptor at the log.
    LoggedStandardError(const std::string& path, std::uintmax_t limit) : saved_(dup(STDERR_FILENO)) {
        started_ = serviceLog::start(path, {STDERR_FILENO}, limit);
    }
    // The log is stopped while the descriptor is still its own, and only then is the original put
    // back.
    ~LoggedStandardError() {
        serviceLog::stop();
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    // A constructor cannot use ASSERT_TRUE, so each test asks here whether the log was opened.
    bool started() const { return started_; }

private:
    int saved_;
    bool started_ = false;
};

// A file that is missing counts as 0 bytes, as the \".1\" file does until the log is first moved
// aside.
std::uintmax_t sizeOf(const std::string& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// Adding 100 keeps the number at three digits, so that all lines have the same length and the
// sizes below can be worked out.
std::string line(int n) { return "line " + std::to_string(100 + n) + " of the service's output"; }

// The log's text without the date and time that start each of its lines.
std::string unstamped(const std::string& text) {
    // With multiline, ^ matches at the start of every line and not just at the start of the text.
    static const std::regex stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ", std::regex::multiline);
    return std::regex_replace(text, stamp, "");
}
// Ten characters of date, a space, eight of time and another space.
constexpr std::size_t stampBytes = 20;

TEST(ServiceLog, KeepsTheNewestLinesWithinTwiceItsLimit) {
    TemporaryStateDirectory state;
    const std::string log = state.file("input-helper.log");
    const std::uintmax_t limit = 200;
    // 20 bytes of stamp, 32 of text and the line end make 53. A file may pass the limit by one
    // such line, so each is allowed 253 bytes.
    const std::size_t lineBytes = stampBytes + line(0).size() + 1;
    {
        // The inner block ends the logging before the files are read below.
        LoggedStandardError logged(log, limit);
        ASSERT_TRUE(logged.started());
        for (int n = 0; n < 40; ++n) {
            diagnostic(line(n), true);
            EXPECT_LE(sizeOf(log), limit + lineBytes) << "after line " << n;
            EXPECT_LE(sizeOf(log + ".1"), limit + lineBytes) << "after line " << n;
        }
    }
    // The last lines are all there, in order, the older ones in the moved file.
    const std::string kept = unstamped(readText(log + ".1") + readText(log));
    std::string newest;
    for (int n = 40 - static_cast<int>(limit / lineBytes); n < 40; ++n) newest += line(n) + "\n";
    EXPECT_NE(kept.find(newest), std::string::npos) << kept;
    // 40 lines come to 2120 bytes, far more than the two files may hold together.
    EXPECT_EQ(kept.find(line(0)), std::string::npos) << "the oldest lines are gone";
    struct stat st{};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log is the user's alone";
}

TEST(ServiceLog, ALogLeftOverItsLimitIsMovedAsideAtStart) {
    TemporaryStateDirectory state;
    const std::string log = state.file("input-helper.log");
    // 301 bytes with the line end, which is over the limit of 200 before this run has written
    // anything.
    writeText(log, std::string(300, 'x') + "\n");
    {
        LoggedStandardError logged(log, 200);
        ASSERT_TRUE(logged.started());
        diagnostic("first line of this run", true);
    }
    EXPECT_EQ(unstamped(readText(log)), "first line of this run\n");
    // The old log is moved whole and not cut down, so the moved file can be larger than the limit
    // when it comes from an earlier run.
    EXPECT_EQ(sizeOf(log + ".1"), 301u);
}

TEST(ServiceLog, RefusesWhatIsNoFileOfItsOwnAndLeavesTheStreamAlone) {
    TemporaryStateDirectory state;
    const std::string elsewhere = state.file("elsewhere");
    writeText(elsewhere, "");
    ASSERT_EQ(symlink(elsewhere.c_str(), state.file("linked.log").c_str()), 0);
    ASSERT_EQ(mkdir(state.file("directory.log").c_str(), 0700), 0);
    // In turn a path whose directory does not exist, a link to a real file, and a directory.
    for (const char* name : {"missing/input-helper.log", "linked.log", "directory.log"}) {
        int probe[2];
        ASSERT_EQ(pipe(probe), 0);
        EXPECT_FALSE(serviceLog::start(state.file(name), {probe[1]}, 200)) << name;
        // The descriptor still writes into its pipe.
        ASSERT_EQ(write(probe[1], "x", 1), 1) << name;
        char byte = 0;
        // The write alone would succeed on whatever the descriptor points at; reading the byte
        // back shows that it is still the pipe.
        EXPECT_EQ(read(probe[0], &byte, 1), 1) << name;
        close(probe[0]);
        close(probe[1]);
    }
    // Nothing was written through the link either.
    EXPECT_EQ(readText(elsewhere), "");
}

TEST(ServiceLog, TellsTheNullDeviceFromOtherOutput) {
    TemporaryStateDirectory state;
    int null = open("/dev/null", O_WRONLY);
    int file = open(state.file("out").c_str(), O_WRONLY | O_CREAT, 0600);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    EXPECT_TRUE(serviceLog::isNullDevice(null));
    EXPECT_FALSE(serviceLog::isNullDevice(file));
    EXPECT_FALSE(serviceLog::isNullDevice(ends[1]));
    for (int fd : {null, file, ends[0], ends[1]}) close(fd);
}

TEST(ServiceLog, StampsEachLineWithItsLocalDateAndTime) {
    const char* saved = std::getenv("TZ");
    // Copied into a string, because the pointer from getenv may not outlast the setenv calls
    // below.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("TZ", "UTC", 1);
    // Makes the C library read the changed TZ, which not every local time function does by itself.
    tzset();
    EXPECT_EQ(serviceLog::stamped("Helper started.", 1797498245), "2026-12-17 09:04:05 Helper started.");
    // EST5 is five hours behind UTC and has no summer time, so the same moment reads 04:04:05 in
    // place of 09:04:05.
    setenv("TZ", "EST5", 1);
    tzset();
    EXPECT_EQ(serviceLog::stamped("Helper started.", 1797498245), "2026-12-17 04:04:05 Helper started.");
    if (previous) setenv("TZ", previous->c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// One retry a second for three minutes, then something else: the log keeps the first retry,
// a count each minute, the count of the rest, and the next line.
TEST(ServiceLog, CollapsesARunOfTheSameRetry) {
    const std::string retry = "CorvaneInput: No bridge is connected to this Mac.; trying again.";
    struct Step {
        std::string line;
        std::uint64_t second;
        std::vector<std::string> kept;
    };
    auto repeated = [&](int n) { return "Repeated " + std::to_string(n) + " more times: " + retry; };
    // The retry shown at second 1 starts the minute. At 60 only 59 seconds have passed, so nothing
    // comes out; at 61 the count is 3, for seconds 2, 60 and 61. The next minute runs from 61 to
    // 121 and counts 2. The one at 122 is still uncounted when another line arrives, so its count
    // comes out first. A retry with a different text starts a run of its own.
    const Step steps[] = {
        {"Helper started; reports go to the Corvane driver, and macOS does the rest.", 0,
         {"Helper started; reports go to the Corvane driver, and macOS does the rest."}},
        {retry, 1, {retry}},
        {retry, 2, {}},
        {retry, 60, {}},
        {retry, 61, {repeated(3)}},
        {retry, 62, {}},
        {retry, 121, {repeated(2)}},
        {retry, 122, {}},
        {"CorvaneInput: The bridge stopped answering.; trying again.", 123,
         {repeated(1), "CorvaneInput: The bridge stopped answering.; trying again."}},
        {"Helper stopped; nothing is held.", 124, {"Helper stopped; nothing is held."}},
        // Only retries collapse: other lines that repeat are all kept.
        {"Helper stopped; nothing is held.", 125, {"Helper stopped; nothing is held."}},
        {retry, 126, {retry}},
        {retry, 127, {}},
        {"Corvane was updated; restarting the helper.", 128,
         {repeated(1), "Corvane was updated; restarting the helper."}},
    };
    serviceLog::Repeats repeats;
    for (const auto& step : steps)
        EXPECT_EQ(repeats.take(step.line, step.second * 1'000'000), step.kept) << step.line << " at " << step.second;
}

TEST(ServiceLog, OnlyTheLogTakesTheTimesAndTheCounts) {
    TemporaryStateDirectory state;
    const std::string log = state.file("input-helper.log");
    const std::string retry = "CorvaneInput: The setup app is using the bridge.; trying again.";
    {
        LoggedStandardError logged(log, serviceLog::defaultLimit);
        ASSERT_TRUE(logged.started());
        EXPECT_TRUE(serviceLog::covers(STDERR_FILENO));
        EXPECT_FALSE(serviceLog::covers(STDOUT_FILENO));
        // All three normally fall within one minute: the first is written and the other two are
        // only counted.
        for (int n = 0; n < 3; ++n) diagnostic(retry, true);
        // A different line ends the run and brings the count of 2 into the log ahead of itself.
        diagnostic("Helper started; reports go to the Corvane driver, and macOS does the rest.", true);
    }
    // The descriptor belongs to the log only between start() and stop().
    EXPECT_FALSE(serviceLog::covers(STDERR_FILENO));
    const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ";
    const std::string quotedRetry = "CorvaneInput: The setup app is using the bridge\\.; trying again\\.";
    const std::regex expected(stamp + quotedRetry + "\n" + stamp + "Repeated 2 more times: " + quotedRetry + "\n" +
                              stamp + "Helper started; reports go to the Corvane driver, and macOS does the rest\\.\n");
    const std::string kept = readText(log);
    // regex_match has to cover the whole text, so an extra line or a missing stamp fails too.
    EXPECT_TRUE(std::regex_match(kept, expected)) << kept;
}

} // namespace
