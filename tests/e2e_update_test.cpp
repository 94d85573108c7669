// An update installed by switching a link to another version, noticed by the running helper.
#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/ProcFilesystem.h"
#include "support/Rig.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using State = HelperStatus::State;

namespace {

TEST(Faults, AnUpdateBySwitchingALinkIsNoticed) {
    Rig rig;
    // Two installed versions and a link naming the current one, as versioned installs keep them.
    const std::string root = rig.state.file("install");
    for (const char* version : {"v1", "v2"}) {
        std::filesystem::create_directories(root + "/" + version);
        std::filesystem::copy_file(helperProgram, root + "/" + version + "/CorvaneInput");
    }
    std::filesystem::create_directory_symlink("v1", root + "/current");
    ChildProcess helper(root + "/current/CorvaneInput", {"--service"});
    ASSERT_TRUE(waitForStatus(inState(State::searching, "No bridge is connected to this Mac."))) << lastStatus();

    std::filesystem::create_directory_symlink("v2", root + "/next");
    std::filesystem::rename(root + "/next", root + "/current");
    EXPECT_TRUE(helper.waitForStdout("Corvane was updated; restarting the helper.", 3s))
        << helper.text(ChildProcess::Stream::err);
    EXPECT_EQ(helper.waitForExit(3s).code, 0);
    EXPECT_FALSE(std::filesystem::exists(HelperStatus::url()));
}

} // namespace
