// scripts/install-dependencies.sh, run as the demo and the test command run it, on a PATH
// whose uname, id, dpkg-query, apt-get, sudo and brew are stand-ins: they play a machine that
// lacks some packages and record what the script asks of them, so nothing is installed.
#include "support/ChildProcess.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using corvane::testing::ChildProcess;
using corvane::testing::TemporaryDirectory;

namespace {

namespace fs = std::filesystem;

const std::string script = CORVANE_SOURCE_DIR "/scripts/install-dependencies.sh";

// The stand-ins read the packages this machine lacks from $STUBS/missing (one a line) and
// append each call to $STUBS/calls; an install takes the package off the list unless it is
// in $STUBS/stuck. sudo marks the command it runs, so a call reads "sudo apt-get ...".
const char* const stubs[][2] = {
    {"uname", "echo \"$SYSTEM\""},
    {"id", "echo \"$USER_ID\""},
    {"sudo", "SUDOED=1 exec \"$@\""},
    {"dpkg-query",
     "for a in \"$@\"; do\n"
     "  case $a in -*) continue ;; esac\n"
     "  if grep -qxF -- \"$a\" \"$STUBS/missing\"; then echo \"dpkg-query: no packages found matching $a\" >&2\n"
     "  else echo \"$a ii \"; fi\n"
     "done"},
    {"apt-get",
     "echo \"${SUDOED:+sudo }apt-get $*${DEBIAN_FRONTEND:+ ($DEBIAN_FRONTEND)}\" >>\"$STUBS/calls\"\n"
     "[ \"$1\" = install ] || exit 0\n"
     "for a in \"$@\"; do grep -qxF -- \"$a\" \"$STUBS/stuck\" || sed -i \"/^$a\\$/d\" \"$STUBS/missing\"; done"},
    {"brew",
     "if [ \"$1\" = list ]; then ! grep -qxF -- \"$3\" \"$STUBS/missing\"; exit; fi\n"
     "echo \"brew $*\" >>\"$STUBS/calls\"\n"
     "for a in \"$@\"; do sed -i \"/^$a\\$/d\" \"$STUBS/missing\"; done"},
};

class StubMachine {
public:
    StubMachine() : directory_("corvane-deps"), dir_(directory_.path()) {
        fs::create_directory(dir_ / "bin");
        for (const auto& [name, body] : stubs) {
            const fs::path file = dir_ / "bin" / name;
            std::ofstream(file) << "#!/bin/bash\n" << body << "\n";
            fs::permissions(file, fs::perms::owner_all);
        }
        // A machine with neither apt-get nor Homebrew: only the shell's basics and uname.
        fs::create_directory(dir_ / "bare");
        for (const char* tool : {"bash", "grep", "awk", "tr"}) fs::create_symlink(which(tool), dir_ / "bare" / tool);
        fs::create_symlink(dir_ / "bin" / "uname", dir_ / "bare" / "uname");
    }

    void lacks(const std::vector<std::string>& packages, const std::vector<std::string>& stuck) {
        write("missing", packages);
        write("stuck", stuck);
        write("calls", {});
    }
    std::vector<std::string> calls() const {
        std::ifstream in(dir_ / "calls");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::map<std::string, std::string> environment(const std::string& system, bool root, bool bare) const {
        return {{"PATH", bare ? (dir_ / "bare").string() : (dir_ / "bin").string() + ":" + std::getenv("PATH")},
                {"STUBS", dir_.string()},
                {"SYSTEM", system},
                {"USER_ID", root ? "0" : "1000"},
                {"DEBIAN_FRONTEND", ""}};
    }

private:
    static fs::path which(const std::string& tool) {
        for (const char* dir : {"/usr/bin", "/bin"})
            if (fs::exists(fs::path(dir) / tool)) return fs::path(dir) / tool;
        throw std::runtime_error("no " + tool);
    }
    void write(const std::string& name, const std::vector<std::string>& lines) {
        std::ofstream out(dir_ / name);
        for (const auto& line : lines) out << line << "\n";
    }

    TemporaryDirectory directory_;
    fs::path dir_;
};

struct Case {
    const char* name;
    std::string system;  // what uname says; "bare": Linux with neither apt-get nor Homebrew
    bool root;
    std::vector<std::string> arguments;
    std::vector<std::string> missing;
    std::vector<std::string> stuck;  // installing them changes nothing
    int status;
    std::vector<std::string> calls;
    std::vector<std::string> said;   // each must be in standard output; none: it stays empty
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class InstallDependencies : public ::testing::TestWithParam<Case> {};

TEST_P(InstallDependencies, InstallsExactlyWhatIsMissingAndSaysWhy) {
    const Case& c = GetParam();
    StubMachine machine;
    machine.lacks(c.missing, c.stuck);
    const bool bare = c.system == "bare";
    ChildProcess run(script, c.arguments, machine.environment(bare ? "Linux" : c.system, c.root, bare));
    auto status = run.waitForExit(std::chrono::seconds(30));
    const std::string out = run.text(ChildProcess::Stream::out);
    const std::string err = run.text(ChildProcess::Stream::err);
    EXPECT_EQ(status.code, c.status) << out << "\n" << err;
    EXPECT_EQ(machine.calls(), c.calls);
    if (c.said.empty()) {
        EXPECT_EQ(out, "");
    }
    for (const auto& text : c.said) EXPECT_NE(out.find(text), std::string::npos) << "no \"" << text << "\" in:\n" << out;
    if (c.status == 0 && c.system != "bare") {
        EXPECT_EQ(err, "");
    }
    if (c.system == "bare") {
        EXPECT_NE(err.find("nothing was checked or installed; the build needs cmake"), std::string::npos) << err;
    }
}

const std::string aptInstall = "apt-get install -y --no-install-recommends ";

INSTANTIATE_TEST_SUITE_P(
    Machines, InstallDependencies,
    ::testing::Values(
        Case{"DebianWithEverything", "Linux", false, {}, {}, {}, 0, {}, {}},
        Case{"DebianUserLacksTwo", "Linux", false, {}, {"libgtest-dev", "lsof"}, {}, 0,
             {"sudo apt-get update", "sudo " + aptInstall + "libgtest-dev lsof (noninteractive)"},
             {"libgtest-dev: GoogleTest", "lsof: the helper checks", "through sudo", "installed: libgtest-dev lsof"}},
        Case{"DebianRootLacksOne", "Linux", true, {}, {"nlohmann-json3-dev"}, {}, 0,
             {"apt-get update", aptInstall + "nlohmann-json3-dev (noninteractive)"},
             {"nlohmann-json3-dev: the JSON library", "installed: nlohmann-json3-dev"}},
        Case{"DebianCheckOnly", "Linux", false, {"--check"}, {"g++"}, {}, 1, {}, {"g++: compiles"}},
        Case{"DebianInstallLeavesItMissing", "Linux", true, {}, {"cmake"}, {"cmake"}, 1,
             {"apt-get update", aptInstall + "cmake (noninteractive)"}, {"cmake: configures"}},
        // Nothing can be checked there: it says what the build needs and lets the build go on.
        Case{"NeitherAptNorHomebrew", "bare", false, {}, {"cmake"}, {}, 0, {}, {}},
        // The benchmarks' extras only when asked for, as bench/run.sh asks.
        Case{"DebianBenchLacksSocat", "Linux", true, {"--bench"}, {"socat", "libbenchmark-dev"}, {}, 0,
             {"apt-get update", aptInstall + "libbenchmark-dev socat (noninteractive)"},
             {"socat: the whole-path benchmark", "libbenchmark-dev: Google Benchmark", "installed: libbenchmark-dev socat"}},
        Case{"DebianWithoutBenchIgnoresSocat", "Linux", true, {}, {"socat"}, {}, 0, {}, {}},
        Case{"DebianCheckBench", "Linux", false, {"--check", "--bench"}, {"socat"}, {}, 1, {}, {"socat: the whole"}},
        Case{"MacBenchLacksTheLibrary", "Darwin", false, {"--bench"}, {"google-benchmark"}, {}, 0,
             {"brew install google-benchmark"}, {"google-benchmark: Google Benchmark", "installed: google-benchmark"}},
        Case{"MacWithEverything", "Darwin", false, {}, {}, {}, 0, {}, {}},
        Case{"MacLacksLibraries", "Darwin", false, {}, {"googletest", "nlohmann-json"}, {}, 0,
             {"brew install nlohmann-json googletest"},
             {"googletest: GoogleTest", "nlohmann-json: the JSON library", "installed: nlohmann-json googletest"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
