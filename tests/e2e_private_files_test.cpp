// The files that carry a session (trace, recording, the analysis's page) where another user can
// redirect them: a link of theirs in a directory they may change, a second name of a file of
// ours, their own file, a file of ours readable by all, and the recording under analysis itself.
// As root, "another user" is nobody (65534). The links are planted in directories without the
// sticky bit, or in nobody's own directory, where Linux's fs.protected_symlinks does not apply:
// these cases hold whatever that setting is, as on macOS, which has no such protection.
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/TemporaryDirectory.h"
#include "support/TemporaryStateDirectory.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr uid_t nobody = 65534;
const std::string victimText = "export PATH\n";

// A short recording: one connection that asks for input and gets a ready record.
const std::string recordingText =
    "# corvane console recording 1\n"
    "0 @ open /dev/pts/0\n"
    "187 > s\n"
    "667 < EVT capabilities combined=1 version=2.1 devices=trackpad,mouse\n"
    "854 > input on 3079485209\n"
    "954 < EVT input.ready 1 3079485209 1712897482821 0\n"
    "299000 > input off 3079485209\n"
    "300000 @ close\n";

struct Outcome {
    ChildProcess::ExitStatus status;
    std::vector<std::string> out, err;
};

Outcome run(const std::vector<std::string>& arguments) {
    ChildProcess helper(helperProgram, arguments);
    Outcome result{helper.waitForExit(30s), {}, {}};
    result.out = helper.lines(ChildProcess::Stream::out);
    result.err = helper.lines(ChildProcess::Stream::err);
    return result;
}

// A foreground run that ends at once for want of a console, after it opened its files.
Outcome foreground(const std::string& option, const std::string& path) {
    return run({"--port", "/nonexistent/console", "--dry-run", option, path});
}

mode_t modeOf(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The directories another user can change, and a victim's file: the user's own ~/.profile.
class Places {
public:
    Places() : dir_("corvane-private") {
        // Writable by all, no sticky bit: anyone may put in or take out any name.
        mkdir(open().c_str(), 0700);
        chmod(open().c_str(), 0777);
        // Another user's own.
        mkdir(theirs().c_str(), 0755);
        (void)!chown(theirs().c_str(), nobody, nobody);
        // Sticky and writable by all, like /tmp.
        mkdir(shared().c_str(), 0700);
        chmod(shared().c_str(), 01777);
    }
    std::string open() const { return dir_.path() + "/open"; }
    std::string theirs() const { return dir_.path() + "/theirs"; }
    std::string shared() const { return dir_.path() + "/tmp"; }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

    // A fresh file of the user's, for one case.
    std::string victim(const std::string& name) const {
        const std::string file = path(name);
        writeText(file, victimText);
        chmod(file.c_str(), 0644);
        return file;
    }
    // Another user's link at `at` to `target`.
    static void plantLink(const std::string& target, const std::string& at) {
        ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
        ASSERT_EQ(lchown(at.c_str(), nobody, nobody), 0) << at;
    }

private:
    TemporaryDirectory dir_;
};

struct Redirect {
    const char* name;
    // Makes the path the helper is given, planted against `victim`.
    std::string (*plant)(const Places&, const std::string& victim);
    const char* reason;
};

const Redirect redirects[] = {
    {"their link in a directory anyone may change",
     [](const Places& p, const std::string& victim) {
         Places::plantLink(victim, p.open() + "/corvane.trace");
         return p.open() + "/corvane.trace";
     },
     "it is a link in a directory other users can write to"},
    {"their link in their own directory",
     [](const Places& p, const std::string& victim) {
         Places::plantLink(victim, p.theirs() + "/corvane.trace");
         return p.theirs() + "/corvane.trace";
     },
     "it is a link in another user's directory"},
    {"a second name of our file in a shared directory",
     [](const Places& p, const std::string& victim) {
         const std::string at = p.shared() + "/corvane.trace";
         EXPECT_EQ(link(victim.c_str(), at.c_str()), 0) << at;
         return at;
     },
     "it has more than one name, in a directory other users can write to"},
};

} // namespace

// A trace or a recording never goes through a link or a second name that another user may have
// put where they can change the directory: the user's file stays as it was, and the refusal
// names the path and says why.
TEST(PrivateFiles, ATraceOrRecordingIsNotRedirectedIntoTheUsersFile) {
    if (geteuid() != 0) GTEST_SKIP() << "Playing another user needs root.";
    Places places;
    int n = 0;
    for (const auto& redirect : redirects) {
        for (const auto& [option, what] : {std::pair{"--trace", "trace"}, std::pair{"--record", "recording"}}) {
            const std::string victim = places.victim("profile-" + std::to_string(++n));
            const std::string path = redirect.plant(places, victim);
            const Outcome result = foreground(option, path);
            EXPECT_EQ(result.status.code, 1) << redirect.name << ", " << option;
            EXPECT_EQ(result.err, std::vector<std::string>{"CorvaneInput: Cannot write the " + std::string(what) + " " +
                                                           path + ": " + redirect.reason})
                << redirect.name << ", " << option;
            EXPECT_EQ(readText(victim), victimText) << redirect.name << ", " << option;
            std::filesystem::remove(path);
        }
    }
}

// A file the user already has is made private before anything goes into it: the recording
// carries pairing codes, and the file's old mode let everyone read it.
TEST(PrivateFiles, AnExistingFileIsMadePrivateBeforeItIsWritten) {
    Places places;
    for (const char* option : {"--record", "--trace"}) {
        const std::string file = places.victim(std::string("existing") + option);
        ASSERT_EQ(modeOf(file), 0644u);
        const Outcome result = foreground(option, file);
        EXPECT_EQ(result.status.code, 1) << option;
        EXPECT_EQ(modeOf(file), 0600u) << option;
        if (std::string(option) == "--record")
            EXPECT_TRUE(readText(file).starts_with("# corvane console recording 1\n")) << readText(file);
    }
}

// The analysis's page keeps to the same rules, and is judged before the analysis runs: nothing
// is analysed for a page that cannot be written.
TEST(PrivateFiles, ThePageKeepsTheRulesAndIsRefusedBeforeTheAnalysis) {
    if (geteuid() != 0) GTEST_SKIP() << "Playing another user needs root.";
    Places places;
    const std::string recording = places.path("session.rec");
    writeText(recording, recordingText);

    struct Case {
        const char* name;
        std::string path;
        std::string reason;
        std::string victim;
    };
    std::vector<Case> cases;
    int n = 0;
    for (const auto& redirect : redirects) {
        const std::string victim = places.victim("page-profile-" + std::to_string(++n));
        cases.push_back({redirect.name, redirect.plant(places, victim), redirect.reason, victim});
    }
    {
        const std::string victim = places.victim("page-profile-shared");
        Places::plantLink(victim, places.shared() + "/page.html");
        cases.push_back({"their link in a shared directory", places.shared() + "/page.html",
                         "it is a link another user made in a shared directory", victim});
    }
    {
        // Their file, which everyone may write and they would then read.
        const std::string theirs = places.victim("their-page.html");
        ASSERT_EQ(chown(theirs.c_str(), nobody, nobody), 0);
        ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
        cases.push_back({"their own file", theirs, "it belongs to another user", theirs});
    }
    for (const auto& c : cases) {
        const Outcome result = run({"--analyze", recording, "--html", c.path});
        EXPECT_EQ(result.status.code, 1) << c.name;
        EXPECT_EQ(result.err, std::vector<std::string>{"CorvaneInput: Cannot write the report " + c.path + ": " + c.reason})
            << c.name;
        EXPECT_TRUE(result.out.empty()) << c.name << ": the analysis ran first";
        EXPECT_EQ(readText(c.victim), victimText) << c.name;
    }
    EXPECT_EQ(readText(recording), recordingText);

    // A page of the user's own, in a directory of theirs, is drawn, and private.
    const std::string page = places.path("session.html");
    const Outcome drawn = run({"--analyze", recording, "--html", page});
    EXPECT_EQ(drawn.status.code, 0);
    EXPECT_EQ(drawn.err, std::vector<std::string>{"CorvaneInput: What would be sent agrees with " + recording +
                                                  " (3 commands, repeated stream requests counted once)."});
    EXPECT_TRUE(readText(page).starts_with("<!DOCTYPE html>"));
    EXPECT_EQ(modeOf(page), 0600u);
}

// A trace or page that names the recording under analysis, by any name, is a mistake on the
// command line: said so, and the recording is left whole.
TEST(PrivateFiles, AnAnalysisNeverWritesOverItsOwnRecording) {
    Places places;
    const std::string recording = places.path("mine.rec");
    writeText(recording, recordingText);
    chmod(recording.c_str(), 0600);
    const std::string linked = places.path("linked.rec"), second = places.path("second.rec");
    ASSERT_EQ(symlink(recording.c_str(), linked.c_str()), 0);
    ASSERT_EQ(link(recording.c_str(), second.c_str()), 0);

    const struct {
        const char* option;
        const char* what;
        std::string path;
    } cases[] = {
        {"--trace", "trace", recording}, {"--html", "report", recording},
        {"--html", "report", linked},    {"--trace", "trace", second},
    };
    for (const auto& c : cases) {
        const Outcome result = run({"--analyze", recording, c.option, c.path});
        EXPECT_EQ(result.status.code, 1) << c.option << " " << c.path;
        EXPECT_EQ(result.err, std::vector<std::string>{"CorvaneInput: The " + std::string(c.what) + " " + c.path +
                                                       " is the recording being analysed; give it another file."})
            << c.option << " " << c.path;
        EXPECT_EQ(readText(recording), recordingText) << c.option << " " << c.path;
    }

    // Another file for either is fine.
    const Outcome analysed = run({"--analyze", recording, "--trace", places.path("mine.trace"), "--html", places.path("mine.html")});
    EXPECT_EQ(analysed.status.code, 0) << ::testing::PrintToString(analysed.err);
    EXPECT_FALSE(readText(places.path("mine.trace")).empty());
    EXPECT_EQ(readText(recording), recordingText);
}
