// A state directory reached through a link: followed where its parent is the user's alone, and
// refused where anyone else could have put the link there; the files written into it go only
// into a directory of the user's, as opened.
#include "CorvaneInput/coordination/StateDirectory.h"
#include "support/TemporaryDirectory.h"
#include "support/TemporaryStateDirectory.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvane;
using corvane::testing::readText;
using corvane::testing::TemporaryDirectory;
using corvane::testing::writeText;

TEST(StateDirectoryLinkRules, ALinkIsTakenOnlyWhereItsParentIsTheUsersAlone) {
    TemporaryDirectory root("corvane-state-links");
    // The same private directory is the target in every case, so only the mode of the link's
    // parent can decide.
    const std::string target = root.path() + "/target";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    struct Case {
        const char* name;
        mode_t parentMode;
        bool refused;
    };
    // The sticky bit does not help here: a parent that others can write to is refused with it as
    // well as without it.
    const Case table[] = {{"private parent", 0700, false}, {"parent all can write", 0777, true},
                          {"sticky parent all can write", 01777, true}, {"parent the group can write", 0770, true}};
    int n = 0;
    for (const auto& c : table) {
        const std::string parent = root.path() + "/p" + std::to_string(++n), state = parent + "/state";
        ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(symlink(target.c_str(), state.c_str()), 0);
        // The mode is set last and with chmod, since the umask could take bits away from the one
        // given to mkdir.
        ASSERT_EQ(chmod(parent.c_str(), c.parentMode), 0);
        const auto expected = c.refused ? std::optional<std::string>("The state directory " + state +
                                                                     " is a link in a directory other users can change; "
                                                                     "use a directory of your own.")
                                        : std::nullopt;
        // The check by name and the one made while opening have to agree, down to the text.
        EXPECT_EQ(StateDirectory::directoryRefusal(state), expected) << c.name;
        // Reset for each case, so that a descriptor of 0 or more can only come from this call.
        int fd = -1;
        EXPECT_EQ(StateDirectory::openChecked(state, fd), expected) << c.name;
        EXPECT_EQ(fd >= 0, !c.refused) << c.name;
        if (fd >= 0) close(fd);

        const std::string file = state + "/input-helper.json";
        // The path leads through the link, so a file that is accepted lands in the target and a
        // refused one must not.
        EXPECT_EQ(StateDirectory::replaceAtomically(file, "{}"), !c.refused) << c.name;
        EXPECT_EQ(std::filesystem::exists(target + "/input-helper.json"), !c.refused) << c.name;
        // Clears the target for the next case; removing a file that is not there is no error.
        // Whatever is still in the directory afterwards would be a leftover of the write.
        std::filesystem::remove(target + "/input-helper.json");
        EXPECT_TRUE(std::filesystem::is_empty(target)) << c.name << ": nothing is left behind";
    }
}

// Owner and mode are judged on what is opened; a file is written only into a directory of
// the user's own.
TEST(StateDirectoryLinkRules, WhatIsOpenedIsJudgedAndOnlyOurOwnIsWrittenInto) {
    if (geteuid() != 0) GTEST_SKIP() << "Giving a directory away needs root.";
    TemporaryDirectory root("corvane-state-links");
    const std::string theirs = root.path() + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    // The mode stays 0700, so the owner is the only thing wrong. Root could write here regardless,
    // which means the refusal comes from the rule and not from the system.
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    int fd = -1;
    EXPECT_EQ(StateDirectory::openChecked(theirs, fd),
              "The state directory " + theirs + " belongs to another user (uid 65534); use a directory of your own.");
    // A refusal leaves the caller no descriptor to close.
    EXPECT_EQ(fd, -1);
    EXPECT_FALSE(StateDirectory::replaceAtomically(theirs + "/input-helper.json", "{}"));
    EXPECT_TRUE(std::filesystem::is_empty(theirs));

    const std::string mine = root.path() + "/mine";
    ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
    EXPECT_EQ(StateDirectory::openChecked(mine, fd), std::nullopt);
    ASSERT_GE(fd, 0);
    struct stat opened{}, named{};
    ASSERT_EQ(fstat(fd, &opened), 0);
    close(fd);
    ASSERT_TRUE(StateDirectory::lookUp(mine, named));
    // Equal inode numbers show that the descriptor was for the directory found at that name.
    EXPECT_EQ(opened.st_ino, named.st_ino);
    // The same file name and text as were refused in the other user's directory, so only the owner
    // makes the difference.
    ASSERT_TRUE(StateDirectory::replaceAtomically(mine + "/input-helper.json", "{}"));
    EXPECT_EQ(readText(mine + "/input-helper.json"), "{}");
}
