// Which files a session may be written to: the directory the name is in decides whether a link
// or a second name is taken, and whatever is opened ends up private and empty.
#include "CorvaneInputCLI/output/PrivateFile.h"
#include "CorvaneInputCLI/process/RuntimeError.h"
#include "support/TemporaryDirectory.h"
#include "support/TemporaryStateDirectory.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvane;
using corvane::testing::readText;
using corvane::testing::TemporaryDirectory;
using corvane::testing::writeText;

namespace {

constexpr uid_t nobody = 65534;

// The error text of opening `path`, empty when it opened.
std::string refusal(const std::string& path, std::optional<PrivateFile::Identity> analysed = std::nullopt) {
    try {
        PrivateFile file(path, "trace", analysed);
        return "";
    } catch (const RuntimeError& error) {
        return error.what();
    }
}

} // namespace

// Our own link, and our own second name, by the kind of directory they are in: taken where only
// we may change the directory, and in a sticky one only our own link.
TEST(PrivateFile, LinksAreTakenOnlyWhereNobodyElseCanHavePutThem) {
    if (geteuid() != 0) GTEST_SKIP() << "Giving a directory away needs root.";
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        std::string link, hardLink;  // the reasons, empty when taken
    };
    const Case table[] = {
        {"private", 0700, 0, "", ""},
        {"readable by all", 0755, 0, "", ""},
        {"writable by the group", 0770, 0, "it is a link in a directory other users can write to",
         "it has more than one name, in a directory other users can write to"},
        {"writable by all", 0777, 0, "it is a link in a directory other users can write to",
         "it has more than one name, in a directory other users can write to"},
        {"sticky, writable by all", 01777, 0, "", "it has more than one name, in a directory other users can write to"},
        {"another user's", 0755, nobody, "it is a link in another user's directory",
         "it has more than one name, in another user's directory"},
        {"another user's, sticky", 01777, nobody, "it is a link in another user's directory",
         "it has more than one name, in another user's directory"},
    };
    TemporaryDirectory root("corvane-private-file");
    int n = 0;
    for (const auto& c : table) {
        const std::string dir = root.path() + "/d" + std::to_string(++n), mine = root.path() + "/mine" + std::to_string(n);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        for (const auto& [entry, reason] : {std::pair{"link", c.link}, std::pair{"second", c.hardLink}}) {
            const std::string path = dir + "/" + entry, target = mine + entry;
            writeText(target, "mine\n");
            ASSERT_EQ(std::string(entry) == "link" ? symlink(target.c_str(), path.c_str()) : link(target.c_str(), path.c_str()), 0);
        }
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        ASSERT_EQ(chown(dir.c_str(), c.owner, c.owner), 0);
        for (const auto& [entry, reason] : {std::pair{"link", c.link}, std::pair{"second", c.hardLink}}) {
            const std::string path = dir + "/" + entry;
            EXPECT_EQ(refusal(path), reason.empty() ? "" : "Cannot write the trace " + path + ": " + reason)
                << c.name << ", " << entry;
            EXPECT_EQ(readText(mine + entry), reason.empty() ? "" : "mine\n") << c.name << ", " << entry;
        }
    }
}

TEST(PrivateFile, WhatIsOpenedIsPrivateAndEmpty) {
    TemporaryDirectory dir("corvane-private-file");
    for (const mode_t mode : {0600, 0644, 0666, 0400}) {
        const std::string path = dir.path() + "/existing";
        writeText(path, "old text\n");
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        {
            PrivateFile file(path, "trace");
            EXPECT_EQ(file.status().st_size, 9) << "it was looked at before it was emptied";
        }
        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mode;
        EXPECT_EQ(st.st_size, 0) << std::oct << mode;
    }
}

// The file under analysis is never emptied, whatever name leads to it.
TEST(PrivateFile, TheAnalysedFileIsRefusedUntouched) {
    TemporaryDirectory dir("corvane-private-file");
    const std::string recording = dir.path() + "/mine.rec", linked = dir.path() + "/linked";
    writeText(recording, "recorded\n");
    ASSERT_EQ(symlink(recording.c_str(), linked.c_str()), 0);
    const auto analysed = PrivateFile::Identity::of(recording);
    ASSERT_TRUE(analysed);
    EXPECT_EQ(PrivateFile::Identity::of(linked), analysed);
    for (const std::string& path : {recording, linked})
        EXPECT_EQ(refusal(path, analysed),
                  "The trace " + path + " is the recording being analysed; give it another file.");
    EXPECT_EQ(readText(recording), "recorded\n");
    EXPECT_EQ(refusal(dir.path() + "/other", analysed), "");
    EXPECT_EQ(PrivateFile::Identity::of(dir.path() + "/missing"), std::nullopt);
}
