/*
 * Checks where the helper's state files live, how they are written and read back, and which state
 * directories are turned down. The path tests change process-wide environment variables, so they
 * hold SavedVariable objects around their edits, while the file tests work inside a temporary root
 * and look at the result through stat. A refusal is an optional text, and none does not promise a
 * usable directory: it is also expected for a plain file at that path and for a path that cannot
 * be created. Checks that depend on another owner run only as root.
 */
#include "CorvaneInput/coordination/StateDirectory.h"

#include "CorvaneInput/platform/Platform.h"
#include "support/SavedVariable.h"
#include "support/TemporaryStateDirectory.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace StateDirectory = corvane::StateDirectory;
using corvane::testing::readText;
using corvane::testing::SavedVariable;
using corvane::testing::TemporaryStateDirectory;
using corvane::testing::writeText;

namespace {

// Permission bits and type of what is at `path`; none when nothing is there.
std::optional<mode_t> modeOf(const std::string& path) {
    // stat follows symbolic links, so the mode is that of the target, and any failure, not just a
    // missing path, gives none.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode;
}

} // namespace

TEST(StateDirectoryTest, PathsComeFromTheEnvironmentEachTime) {
    SavedVariable saved("CORVANE_STATE_DIR");
    // path() hands back the configured text unchanged, while the file paths get exactly one slash:
    // "/tmp/two/" must give "/tmp/two/console-hold", not a doubled separator. The second row also
    // fails if the first value was cached.
    const std::pair<const char*, std::string> table[] = {{"/tmp/one", "/tmp/one/"}, {"/tmp/two/", "/tmp/two/"}};
    for (const auto& [configured, prefix] : table) {
        setenv("CORVANE_STATE_DIR", configured, 1);
        EXPECT_EQ(StateDirectory::path(), configured);
        EXPECT_EQ(StateDirectory::statusFile(), prefix + "input-helper.json");
        EXPECT_EQ(StateDirectory::holdFile(), prefix + "console-hold");
        EXPECT_EQ(StateDirectory::relaySocket(), prefix + "console.sock");
        EXPECT_EQ(StateDirectory::logFile(), prefix + "input-helper.log");
    }
}

TEST(StateDirectoryTest, EmptyStateDirectoryCountsAsUnset) {
    SavedVariable saved("CORVANE_STATE_DIR");
    unsetenv("CORVANE_STATE_DIR");
    auto unset = StateDirectory::path();
    setenv("CORVANE_STATE_DIR", "", 1);
    EXPECT_EQ(StateDirectory::path(), unset);
    if (auto support = corvane::platform::applicationSupportDirectory()) {
        EXPECT_EQ(unset, *support + "/Corvane");
    }
}

TEST(StateDirectoryTest, WithoutAnyHomeTheDirectoryStaysRelative) {
    SavedVariable state("CORVANE_STATE_DIR"), home("HOME"), xdg("XDG_STATE_HOME");
    unsetenv("CORVANE_STATE_DIR");
    unsetenv("HOME");
    unsetenv("XDG_STATE_HOME");
    // The relative paths below are expected only when the platform finds no base directory, so the
    // test stops here if it still has one.
    ASSERT_FALSE(corvane::platform::applicationSupportDirectory());
    EXPECT_EQ(StateDirectory::path(), "Corvane");
    EXPECT_EQ(StateDirectory::statusFile(), "Corvane/input-helper.json");
}

TEST(StateDirectoryTest, ReplacingAFileMakesItsDirectoryPrivate) {
    TemporaryStateDirectory root;
    const auto file = root.file("made/here/status");
    ASSERT_TRUE(StateDirectory::replaceAtomically(file, "one"));
    // The second call meets an existing directory and file, so replacing has to work as well as
    // creating.
    ASSERT_TRUE(StateDirectory::replaceAtomically(file, "two"));
    EXPECT_EQ(readText(file), "two");
    auto mode = modeOf(root.file("made/here"));
    ASSERT_TRUE(mode);
    // The mask drops the file type but keeps setuid, setgid and sticky, so a stray special bit
    // fails too.
    EXPECT_EQ(*mode & 07777, 0700u);
    // Only the top directory may appear in the root; a leftover working file there would add an
    // entry.
    EXPECT_EQ(root.entries(), std::vector<std::string>{"made"});
}

TEST(StateDirectoryTest, RefusesADirectoryOthersCouldWriteInto) {
    TemporaryStateDirectory root;
    const auto directory = root.file("state");
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::optional<std::string> refusal;
    };
    // Made private first, so that the process's umask cannot narrow the mode asked for.
    auto madeWith = [&](mode_t mode) {
        // The mode is captured by value because the parameter is gone when the table's loop calls
        // this; the directory string outlives the table, so a reference is enough.
        return [&directory, mode] {
            mkdir(directory.c_str(), 0700);
            chmod(directory.c_str(), mode);
        };
    };
    auto writable = [&](const std::string& mode) {
        return "The state directory " + directory + " can be written by other users (mode " + mode +
               "); let only its owner write it (chmod go-w).";
    };
    // Reading by others is accepted, writing is not, and the sticky bit does not excuse it: 01777
    // is refused and reported with all four octal digits.
    const Case table[] = {
        {"private", madeWith(0700), std::nullopt},
        {"readable by others", madeWith(0755), std::nullopt},
        {"writable by the group", madeWith(0770), writable("0770")},
        {"writable by all, sticky", madeWith(01777), writable("1777")},
        {"another user's",
         [&] {
             mkdir(directory.c_str(), 0700);
             (void)!chown(directory.c_str(), 65534, 65534);
         },
         "The state directory " + directory + " belongs to another user (uid 65534); use a directory of your own."},
        {"a file, which nothing can be written into", [&] { writeText(directory, "x"); }, std::nullopt},
    };
    for (const auto& c : table) {
        // Without a clean start mkdir would fail on the previous case's directory and leave its
        // owner in place.
        std::filesystem::remove_all(directory);
        c.prepare();
        if (std::string(c.name) == "another user's" && geteuid() != 0) continue;  // only root can give it away
        EXPECT_EQ(StateDirectory::directoryRefusal(directory), c.refusal) << c.name;
    }
}

TEST(StateDirectoryTest, AMissingDirectoryIsMadePrivateWithItsParents) {
    TemporaryStateDirectory root;
    const auto directory = root.file("a/b/state");
    // The check creates what is missing, parents included, as the mode read afterwards shows.
    EXPECT_EQ(StateDirectory::directoryRefusal(directory), std::nullopt);
    auto mode = modeOf(directory);
    ASSERT_TRUE(mode);
    EXPECT_TRUE(S_ISDIR(*mode));
    EXPECT_EQ(*mode & 07777, 0700u);

    // Under a file it cannot exist, so nothing can be planted in it either.
    writeText(root.file("file"), "x");
    EXPECT_EQ(StateDirectory::directoryRefusal(root.file("file/state")), std::nullopt);
    EXPECT_EQ(readText(root.file("file")), "x");
}

TEST(StateDirectoryTest, ReadOwnFileGivesOnlyShortRegularFilesOfTheUsers) {
    TemporaryStateDirectory directory;
    const auto file = directory.file("hold");
    // The limit is inclusive: 64 bytes are returned whole, while 65 give none rather than a
    // shortened text. An empty file gives an empty string, which differs from none.
    const std::pair<std::string, bool> sizes[] = {{"", true}, {std::string(64, '7'), true}, {std::string(65, '7'), false}};
    for (const auto& [content, readable] : sizes) {
        writeText(file, content);
        EXPECT_EQ(StateDirectory::readOwnFile(file, 64), readable ? std::optional(content) : std::nullopt)
            << content.size() << " bytes";
    }

    writeText(file, "42");
    const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // Starts at a value other than the expected one, so a time that is never filled in fails; the
    // result is in whole seconds.
    std::int64_t modified = 0;
    EXPECT_EQ(StateDirectory::readOwnFile(file, 64, &modified), "42");
    EXPECT_EQ(modified, 1'000'000'000);

    ASSERT_EQ(mkfifo(directory.file("fifo").c_str(), 0600), 0);  // opening one must not wait for a writer
    for (const char* name : {"missing", "fifo", "."})
        EXPECT_EQ(StateDirectory::readOwnFile(directory.file(name), 64), std::nullopt) << name;

    if (geteuid() == 0) {
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        EXPECT_EQ(StateDirectory::readOwnFile(file, 64), std::nullopt) << "another user's";
        // The same file is still readable here, so the refusal above comes from ownership and not
        // from its content.
        EXPECT_EQ(StateDirectory::readFile(file), "42") << "anyone's, read whole";
    }
}
