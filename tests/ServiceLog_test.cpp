// The service's own log, which keeps on macOS what launchd would drop: lines reach it through
// the process's one writer, and the two files it keeps stay bounded while the newest lines stay.
#include "CorvaneInputCLI/Process.h"
#include "CorvaneInputCLI/ServiceLog.h"
#include "support/TemporaryStateDirectory.h"

#include <gtest/gtest.h>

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
    LoggedStandardError(const std::string& path, std::uintmax_t limit) : saved_(dup(STDERR_FILENO)) {
        started_ = serviceLog::start(path, {STDERR_FILENO}, limit);
    }
    ~LoggedStandardError() {
        serviceLog::stop();
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    bool started() const { return started_; }

private:
    int saved_;
    bool started_ = false;
};

std::uintmax_t sizeOf(const std::string& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

std::string line(int n) { return "line " + std::to_string(100 + n) + " of the service's output"; }

TEST(ServiceLog, KeepsTheNewestLinesWithinTwiceItsLimit) {
    TemporaryStateDirectory state;
    const std::string log = state.file("input-helper.log");
    const std::uintmax_t limit = 200;
    const std::size_t lineBytes = line(0).size() + 1;
    {
        LoggedStandardError logged(log, limit);
        ASSERT_TRUE(logged.started());
        for (int n = 0; n < 40; ++n) {
            diagnostic(line(n), true);
            EXPECT_LE(sizeOf(log), limit + lineBytes) << "after line " << n;
            EXPECT_LE(sizeOf(log + ".1"), limit + lineBytes) << "after line " << n;
        }
    }
    // The last lines are all there, in order, the older ones in the moved file.
    const std::string kept = readText(log + ".1") + readText(log);
    std::string newest;
    for (int n = 40 - static_cast<int>(limit / lineBytes); n < 40; ++n) newest += line(n) + "\n";
    EXPECT_NE(kept.find(newest), std::string::npos) << kept;
    EXPECT_EQ(kept.find(line(0)), std::string::npos) << "the oldest lines are gone";
    struct stat st{};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log is the user's alone";
}

TEST(ServiceLog, ALogLeftOverItsLimitIsMovedAsideAtStart) {
    TemporaryStateDirectory state;
    const std::string log = state.file("input-helper.log");
    writeText(log, std::string(300, 'x') + "\n");
    {
        LoggedStandardError logged(log, 200);
        ASSERT_TRUE(logged.started());
        diagnostic("first line of this run", true);
    }
    EXPECT_EQ(readText(log), "first line of this run\n");
    EXPECT_EQ(sizeOf(log + ".1"), 301u);
}

TEST(ServiceLog, RefusesWhatIsNoFileOfItsOwnAndLeavesTheStreamAlone) {
    TemporaryStateDirectory state;
    const std::string elsewhere = state.file("elsewhere");
    writeText(elsewhere, "");
    ASSERT_EQ(symlink(elsewhere.c_str(), state.file("linked.log").c_str()), 0);
    ASSERT_EQ(mkdir(state.file("directory.log").c_str(), 0700), 0);
    for (const char* name : {"missing/input-helper.log", "linked.log", "directory.log"}) {
        int probe[2];
        ASSERT_EQ(pipe(probe), 0);
        EXPECT_FALSE(serviceLog::start(state.file(name), {probe[1]}, 200)) << name;
        // The descriptor still writes into its pipe.
        ASSERT_EQ(write(probe[1], "x", 1), 1) << name;
        char byte = 0;
        EXPECT_EQ(read(probe[0], &byte, 1), 1) << name;
        close(probe[0]);
        close(probe[1]);
    }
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

} // namespace
