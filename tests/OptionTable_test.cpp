// The option table against everything that describes the options: --help, the manual page and
// the bash and zsh completions, read from the source tree as they are installed.
#include "CorvaneInputCLI/options/Help.h"
#include "CorvaneInputCLI/options/OptionTable.h"
#include "CorvaneInputCLI/output/StandardStreams.h"
#include "CorvaneInputCLI/runtime/TypedCommands.h"
#include "support/CapturedOutput.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using corvane::OptionSpec;
using Argument = OptionSpec::Argument;
using Completion = OptionSpec::Completion;
using Place = OptionSpec::Place;

// The path is taken from the source root given by CORVANE_SOURCE_DIR. A file that can't be opened
// gives an empty string, not an error, so a wrong path shows up later, in whichever check first
// fails to find its text.
std::string readSource(const std::string& path) {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/" + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The newline is dropped from each line. A last line without one is still returned, a final
// newline adds no empty line, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Splits on runs of whitespace, so indentation, doubled blanks and line breaks never produce an
// empty word. The completion tests rely on this when a list of options spans several lines.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

std::string lowercase(std::string_view text) {
    std::string result(text);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char may hold.
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::tolower(c); });
    return result;
}

// The short name comes first when there is one. signature() depends on that order: it yields "-h
// --help", which has to equal what signaturesIn() makes of the manual's "-h, --help".
std::vector<std::string> namesOf(const OptionSpec& option) {
    std::vector<std::string> names;
    if (!option.shortName.empty()) names.emplace_back(option.shortName);
    names.emplace_back(option.name);
    return names;
}

// The option's names, then its argument's name in lower case, in brackets when optional.
std::string signature(const OptionSpec& option) {
    std::string text;
    for (const auto& name : namesOf(option)) text += (text.empty() ? "" : " ") + name;
    // The help prints argument names in capitals and signaturesIn() lowers the manual's words too,
    // so letter case cannot make the two differ.
    const std::string argument = lowercase(option.argumentName);
    if (option.argument == Argument::required) text += " " + argument;
    if (option.argument == Argument::optional) text += " [" + argument + "]";
    return text;
}

// What a completion should offer for the option's argument, as the tests below read it.
std::string offer(const OptionSpec& option) {
    // These phrases are compared as plain strings with what bashOffer() and zshSpec() return, so a
    // phrase changed here must be changed in both of them as well.
    switch (option.completion) {
    case Completion::nothing: return "nothing";
    case Completion::file: return "a file";
    case Completion::consolePath: return "a console --list-bridges prints";
    default: break;
    }
    // The remaining kinds are lists of words, joined by single spaces in the table's order. A
    // completion script has to give the same words in the same order to compare equal.
    std::string text;
    for (auto word : corvane::completionWords(option.completion)) text += (text.empty() ? "" : " ") + std::string(word);
    return text;
}

// Collects short and long names of the options for which keep returns true. The set sorts them, so
// comparisons made through listed() do not depend on the order of the table or of the scripts.
template <typename Keep>
std::set<std::string> tableNames(Keep keep) {
    std::set<std::string> names;
    for (const OptionSpec& option : corvane::optionTable())
        if (keep(option))
            for (const auto& name : namesOf(option)) names.insert(name);
    return names;
}

// Options after which nothing is offered: they end parsing, or hand the rest to the inspection
// with nothing more to name.
bool endsTheLine(const OptionSpec& option) {
    // A first-only option that takes an argument, as --inspect takes its test, does not count
    // here, because the next word can still be completed.
    return option.endsParsing || (option.place == Place::first && option.argument == Argument::none);
}

// Each name is preceded by a space, the first one too, and an empty set gives an empty string.
// Tests that compare this with text cut from a script therefore put a space in front of that text,
// and the script must list the names in sorted order.
std::string listed(const std::set<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += " " + name;
    return text;
}

TEST(OptionTable, NamesEachOptionOnceAndEveryArgument) {
    std::set<std::string> seen;
    for (const OptionSpec& option : corvane::optionTable()) {
        // insert() reports false in its second member when the name is already there, so a short
        // name that repeats another option's name is caught as well.
        for (const auto& name : namesOf(option)) EXPECT_TRUE(seen.insert(name).second) << name << " twice";
        const bool takesOne = option.argument != Argument::none;
        // Checked in both directions: an option with an argument must name it, and an option
        // without one must not carry a name.
        EXPECT_EQ(!option.argumentName.empty(), takesOne) << option.name;
        if (!takesOne) {
            EXPECT_EQ(option.completion, Completion::nothing) << option.name;
        }
        // The parser's message for a missing argument; the inspection gives its own.
        if (option.argument == Argument::required && option.place == Place::anywhere) {
            EXPECT_FALSE(option.missing.empty()) << option.name;
        }
        // Compares addresses, not contents: the lookup has to return the table's own entry, so an
        // equal copy would fail.
        EXPECT_EQ(corvane::findOption(option.name), &option);
    }
    EXPECT_EQ(corvane::findOption("-h"), corvane::findOption("--help"));
    EXPECT_EQ(corvane::findOption("--Help"), nullptr);
}

TEST(OptionTable, OffersExactlyThePairingKindsTheParserTakes) {
    for (auto kind : corvane::completionWords(Completion::pairKind)) {
        EXPECT_TRUE(corvane::isPairKind(kind)) << kind;
        // Raising the first letter, as in "Mouse" for "mouse", shows that the parser matches kinds
        // by exact case.
        std::string capitalised(kind);
        capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
        EXPECT_FALSE(corvane::isPairKind(capitalised)) << capitalised;
    }
    // The loop above would pass on an empty or shortened list, so the count is pinned too. Adding
    // a kind means changing this number.
    EXPECT_EQ(corvane::completionWords(Completion::pairKind).size(), 3u);
}

TEST(Help, ListsTheOptionsInTheirLines) {
    // The capture is set up before the help is written, and standard output is finished before the
    // lines are read. helpLines() keeps the same order.
    corvane::testing::CapturedOutput output;
    corvane::writeHelp();
    corvane::finishStandardOutput();
    const auto printed = output.outLines();
    const auto from = std::find(printed.begin(), printed.end(), "Options (matched exactly, taken in order):");
    const auto to = std::find(printed.begin(), printed.end(), "Commands typed in the foreground, one a line:");
    // Both conditions are needed before the range below is formed: from must be a real line, and
    // to must lie after it, so that from + 1 never passes to. If the second heading is missing, to
    // is the end and the comparison fails on the surplus lines.
    ASSERT_TRUE(from != printed.end() && to > from) << output.out();
    // Adjacent literals with no comma between them are one string, so a long entry split here
    // stands for a single printed line. A comma lost between two entries would silently join them.
    const std::vector<std::string> expected = {
        "  --port PATH        the bridge's console; a later --port replaces an earlier one",
        "  --pair KIND        once the stream is ready, pair a keyboard, trackpad or mouse (not with --service)",
        "  --dry-run          check and count the bridge's reports; send nothing to the driver",
        "  --service          run as the background service; without --port it finds the bridge by itself",
        "  --driver-status    first argument only: what the installed driver has done, as JSON; followed by a test, "
        "it runs that test as --inspect does (--driver-status neutral), and anything else after it fails with the "
        "--inspect usage line",
        "  --inspect TEST     first argument only: the neutral or watchdog self-test; --mouse tests the virtual mouse",
        "  --native-trackpad  accepted for older launch scripts; no effect",
        "  --list-bridges     list the connected bridges' consoles and whether each is free, busy or held by the "
        "setup app; exit 1 when there is none; nothing may follow it",
        "  --trace [FILE]     write each console line's verdict, every command sent and statistics every 5 s to FILE "
        "(standard error without one)",
        "  --record FILE      record the console's traffic, with microsecond times, in FILE",
        "  --record-limit MB  the recording stops, with one message, before it passes MB megabytes (100 unless set; 0 "
        "for no limit)",
        "  --trace-limit MB   the trace FILE stops, with one message, before it passes MB megabytes (100 unless set; 0 "
        "for no limit)",
        "  --analyze FILE     judge a recording on its own clock as a dry run would, with no console or driver: what "
        "it prints, then on standard error its damaged lines and whether the commands sent agree; with --trace the "
        "verdicts carry recorded times",
        "  --html OUT.html    with --analyze: draw the session in one self-contained page (reports per second, "
        "lateness, held bands, discards, renewals and pauses, a summary)",
        "  --version          print the version and build, and exit 0",
        "  -h, --help         print this help, and exit 0",
    };
    // Starts one past the heading and compares order, wording and spacing. Even a blank line
    // before the next heading would fail.
    EXPECT_EQ(std::vector<std::string>(from + 1, to), expected);
}

// Returns the lines by value, because the capture they were read from ends with this function.
std::vector<std::string> helpLines() {
    corvane::testing::CapturedOutput output;
    corvane::writeHelp();
    corvane::finishStandardOutput();
    return output.outLines();
}

// Every option that chooses a mode begins a usage line of its own, within the usage before the options.
TEST(Help, UsageNamesEveryMode) {
    const auto printed = helpLines();
    // The search below stops at this heading, so an option's entry in the list of options cannot
    // pass for a usage line.
    const auto options = std::find(printed.begin(), printed.end(), "Options (matched exactly, taken in order):");
    ASSERT_NE(options, printed.end());
    for (const OptionSpec& option : corvane::optionTable()) {
        // Options that end parsing or count only as the first argument are modes by their table
        // entry. The port, service and analyze options have no such mark and are named by id, so a
        // new mode of that sort has to be added here.
        const bool mode = option.endsParsing || option.place == Place::first || option.id == corvane::OptionId::port ||
                          option.id == corvane::OptionId::service || option.id == corvane::OptionId::analyze;
        if (!mode || option.id == corvane::OptionId::help) continue;
        const std::string name(option.name);
        EXPECT_TRUE(std::any_of(printed.begin(), options, [&](const std::string& line) {
            // The first usage line starts with "Usage: ", seven characters, and the later ones
            // with seven spaces, so that the commands line up.
            return line.starts_with("Usage: CorvaneInput " + name) || line.starts_with("       CorvaneInput " + name);
        })) << name << " begins no usage line";
    }
}

// The limits are told in the same words in --help, the manual page and the README.
TEST(Help, TellsTheLimitsInTheWordsOfThePageAndTheReadme) {
    const auto printed = helpLines();
    const auto limits = std::find_if(printed.begin(), printed.end(), [](auto& l) { return l.starts_with("Limits: "); });
    ASSERT_NE(limits, printed.end());
    const std::string sentence = limits->substr(std::string("Limits: ").size());
    std::string page;
    // Joining the lines with spaces lets the sentence break anywhere in the source. The text is
    // searched raw, without shownText(), so a font change or an escaped hyphen inside the sentence
    // would stop it from matching.
    for (const auto& line : lines(readSource("dist/man/CorvaneInput.1"))) page += " " + line;
    std::string readme;
    for (const auto& line : lines(readSource("README.md"))) readme += " " + line;
    EXPECT_NE(page.find(sentence), std::string::npos) << "the manual page lacks: " << sentence;
    EXPECT_NE(readme.find(sentence), std::string::npos) << "the README lacks: " << sentence;
    // Both size limits in one form, in the page as in the help.
    for (const char* name : {"--record-limit", "--trace-limit"}) {
        const OptionSpec& option = *corvane::findOption(name);
        EXPECT_TRUE(std::string(option.help).ends_with("before it passes MB megabytes (100 unless set; 0 for no limit)"))
            << option.help;
        EXPECT_TRUE(std::string(option.missing).ends_with("(0 for no limit).")) << option.missing;
    }
    const std::string limit = "before it passes MB megabytes (100 unless set; 0 for no limit)";
    const auto first = page.find(limit);
    // The second search starts one character after the first hit, so the page must hold the phrase
    // at least twice, once for each limit. The test against npos comes first because npos + 1
    // wraps round to 0.
    EXPECT_TRUE(first != std::string::npos && page.find(limit, first + 1) != std::string::npos)
        << "the manual page gives the two limits otherwise than: " << limit;
}

// The text a line of the page shows, fonts and escapes dropped: `.BI \-\-port " path"` shows
// "--port path", and `.BR \-h ", " \-\-help` shows "-h, --help".
std::string shownText(const std::string& line) {
    std::string text = line;
    // A line that starts with a dot is a macro call and is split into arguments. Any other line is
    // plain text and just has its escapes removed below.
    if (line.starts_with(".")) {
        std::istringstream in(line.substr(1));
        std::string macro;
        in >> macro;
        std::vector<std::string> arguments;
        // Skips blanks, then reads one character to tell a quoted argument from a bare one. At the
        // end of the line get() fails and the loop stops.
        for (char c; in >> std::ws && in.get(c);) {
            std::string argument;
            if (c == '"') {
                // Reads up to the closing quote and consumes it. Blanks inside are kept, which is
                // how " path" brings its own space to "--port path".
                std::getline(in, argument, '"');
            } else {
                // Puts the character back, since it is the first letter of the bare word read
                // next.
                in.unget();
                in >> argument;
            }
            arguments.push_back(argument);
        }
        // .B and .I set their arguments apart; .BR and the like alternate fonts without a space.
        text.clear();
        // A one-letter macro puts a space between its arguments; a longer name joins them
        // directly. With .BI, "\-\-port" and " path" become "\-\-port path", and the replacements
        // below turn the escaped hyphens into plain ones.
        for (const auto& argument : arguments) text += (text.empty() || macro.size() > 1 ? "" : " ") + argument;
    }
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
    text = std::regex_replace(text, std::regex(R"(\\&)"), "");
    return std::regex_replace(text, std::regex(R"(\\([- ]))"), "$1");
}

// The options an OPTIONS entry names, each as its signature: "--trace [file]", and for
// "--inspect test [--mouse]" both "--inspect test" and "--mouse".
std::vector<std::string> signaturesIn(const std::string& tag) {
    // The first element is the entry's own signature, built up word by word. Options in brackets
    // are appended after it.
    std::vector<std::string> found(1);
    for (std::string word : words(tag)) {
        // A bracket followed by a hyphen is a further option: "[--mouse]" has nine characters, and
        // the seven from index 1 are "--mouse". An optional argument such as "[file]" does not
        // match and stays in the signature, brackets included.
        if (word.starts_with("[-")) {
            found.push_back(word.substr(1, word.size() - 2));
            continue;
        }
        if (word.ends_with(",")) word.pop_back();
        found.front() += (found.front().empty() ? "" : " ") + lowercase(word);
    }
    return found;
}

// One tagged paragraph of the OPTIONS section, with fonts and escapes already removed. Each line
// of the body is added with a space before it, so a sentence can be found across a line break.
struct ManualEntry {
    std::string tag;
    std::string body;
};

std::vector<ManualEntry> manualOptions() {
    std::vector<ManualEntry> entries;
    bool inOptions = false;
    bool tagNext = false;
    for (const auto& line : lines(readSource("dist/man/CorvaneInput.1"))) {
        // Each section heading sets the flag afresh, so collecting starts at OPTIONS and stops at
        // the next section.
        if (line.starts_with(".SH ")) inOptions = line == ".SH OPTIONS";
        if (!inOptions) continue;
        if (line == ".TP") {
            // The line right after .TP is the tag, and what follows is body until the next .TP.
            // Text ahead of the first .TP is dropped because there is no entry to hold it.
            tagNext = true;
        } else if (tagNext) {
            entries.push_back({shownText(line), ""});
            tagNext = false;
        } else if (!entries.empty()) {
            entries.back().body += " " + shownText(line);
        }
    }
    return entries;
}

TEST(ManualPage, OptionsSectionNamesExactlyTheTablesOptionsWithTheirArguments) {
    const auto entries = manualOptions();
    ASSERT_FALSE(entries.empty()) << "no entries in the OPTIONS section of dist/man/CorvaneInput.1";
    // A multiset keeps repeats, so an option documented twice fails although its signature is
    // right.
    std::multiset<std::string> documented;
    for (const auto& entry : entries)
        for (const auto& found : signaturesIn(entry.tag)) documented.insert(found);
    std::multiset<std::string> table;
    for (const OptionSpec& option : corvane::optionTable()) table.insert(signature(option));
    EXPECT_EQ(documented, table);
}

TEST(ManualPage, SaysWhichOptionsCountOnlyFirst) {
    for (const auto& entry : manualOptions()) {
        std::string name = words(entry.tag).front();
        if (name.ends_with(",")) name.pop_back();
        const auto option = corvane::findOption(name);
        ASSERT_NE(option, nullptr) << entry.tag;
        // An equality, so it works both ways: the sentence must stand in the entries of first-only
        // options and must be absent from the others.
        EXPECT_EQ(entry.body.find("Recognized only as the first argument.") != std::string::npos,
                  option->place == Place::first)
            << entry.tag << ":" << entry.body;
    }
}

// The words of each `compgen -W "..."` in a piece of the bash completion.
std::vector<std::string> compgenWords(const std::string& text) {
    std::vector<std::string> found;
    // The raw string uses the delimiter re because the pattern itself contains a parenthesis
    // followed by a quote, which would end a plain raw string.
    static const std::regex compgen(R"re(compgen -W "([^"]*)")re");
    for (std::sregex_iterator it(text.begin(), text.end(), compgen), end; it != end; ++it)
        found.push_back((*it)[1]);
    return found;
}

// The branches of the case statements in a piece of shell: the labels of each branch whose
// label stands alone on its line, and the text up to the ";;" that stands alone.
std::vector<std::pair<std::set<std::string>, std::string>> caseBranches(const std::string& text) {
    std::vector<std::pair<std::set<std::string>, std::string>> branches;
    // Accepts a line holding nothing but names of lowercase letters and hyphens, separated by
    // bars, and a closing parenthesis. A numeric label, or a branch written on one line, does not
    // match.
    static const std::regex label(R"(^\s*([-a-z]+(\s*\|\s*[-a-z]+)*)\)\s*$)");
    static const std::regex end(R"(^\s*;;\s*$)");
    bool inBranch = false;
    for (const auto& line : lines(text)) {
        std::smatch match;
        // Inside a branch, the end is the one thing looked for. Labels of a nested case are
        // therefore kept as body text, but a nested ";;" alone on its line would close the outer
        // branch.
        if (inBranch && std::regex_match(line, end)) {
            inBranch = false;
        } else if (inBranch) {
            branches.back().second += line + "\n";
        } else if (std::regex_match(line, match, label)) {
            std::set<std::string> labels;
            for (auto name : words(std::regex_replace(match[1].str(), std::regex(R"(\|)"), " "))) labels.insert(name);
            branches.push_back({labels, ""});
            inBranch = true;
        }
    }
    return branches;
}

// The order decides when a body holds several of these: the console function wins over a word
// list, and a word list over file names. Of several word lists, the first is returned.
std::string bashOffer(const std::string& body) {
    if (body.find("_CorvaneInput_consoles") != std::string::npos) return "a console --list-bridges prints";
    if (const auto offered = compgenWords(body); !offered.empty()) return offered.front();
    if (body.find("compgen -f") != std::string::npos) return "a file";
    return "nothing";
}

TEST(BashCompletion, OffersTheTablesOptionsWhereTheyCountAndTheirArguments) {
    const std::string script = readSource("dist/completions/CorvaneInput.bash");
    // The script is cut in two here: case branches before this point are read as depending on the
    // first word, those after it as depending on the previous word.
    const auto split = script.find("case $prev in");
    ASSERT_NE(split, std::string::npos) << "no case on the previous word in the bash completion";
    const std::string firstWord = script.substr(0, split), previousWord = script.substr(split);

    std::smatch match;
    ASSERT_TRUE(std::regex_search(script, match, std::regex(R"re(local options="([^"]*)")re")));
    std::set<std::string> anywhere;
    for (auto name : words(match[1])) anywhere.insert(name);
    EXPECT_EQ(listed(anywhere), listed(tableNames([](auto& o) { return o.place == Place::anywhere; })));
    // COMP_CWORD is 1 while the first argument is being typed, so these are the options added for
    // that position alone.
    ASSERT_TRUE(std::regex_search(script, match, std::regex(R"re(COMP_CWORD == 1\)\) && options\+=" ([^"]*)")re")));
    std::set<std::string> first;
    for (auto name : words(match[1])) first.insert(name);
    EXPECT_EQ(listed(first), listed(tableNames([](auto& o) { return o.place == Place::first; })));

    std::set<std::string> ending;
    for (const auto& [labels, body] : caseBranches(firstWord)) {
        if (labels.contains("--inspect")) {
            // Position 2 is the self-test, 3 what may follow it.
            const auto offered = compgenWords(body);
            ASSERT_EQ(offered.size(), 2u) << body;
            EXPECT_EQ(offered[0], offer(*corvane::findOption("--inspect")));
            EXPECT_EQ(listed(tableNames([](auto& o) { return o.place == Place::afterSelfTest; })), " " + offered[1]);
        } else {
            // Branches without --inspect among their labels are taken to offer nothing more, and
            // their labels must together equal the options for which endsTheLine() holds.
            ending.insert(labels.begin(), labels.end());
        }
    }
    EXPECT_EQ(listed(ending), listed(tableNames(endsTheLine)));

    std::map<std::string, std::string> offers, expected;
    for (const auto& [labels, body] : caseBranches(previousWord))
        for (const auto& name : labels) offers[name] = bashOffer(body);
    // The maps are compared whole, so a missing branch fails and so does a surplus one. Expected
    // entries use long names, and --inspect is left out because its branch was checked above.
    for (const OptionSpec& option : corvane::optionTable())
        if (option.argument != Argument::none && option.place == Place::anywhere) expected[std::string(option.name)] = offer(option);
    EXPECT_EQ(offers, expected);
}

// The argument field has the form argumentAndOffer() builds, such as "required, a file", so that
// the two can be compared as strings.
struct ZshSpec {
    std::string exclusions;
    std::vector<std::string> names;
    std::string argument;  // none, required or optional, and what is offered
};

// One `_arguments` spec such as '(-h --help)--port[the console]:bridge console:_files -g "*(%c)"'
// or '(- *)'{-h,--help}'[print the usage]'.
std::optional<ZshSpec> zshSpec(const std::string& line) {
    // The exclusion list in front is optional: an option that excludes nothing has none.
    static const std::regex spec(R"(^\s*'(?:\(([^)]*)\))?(?:'\{([^}]*)\}'|([-a-z]+))\[[^\]]*\]([^']*)'\s*$)");
    std::smatch match;
    // Lines of the script that are not specs give nullopt, and the caller passes over them.
    if (!std::regex_match(line, match, spec)) return std::nullopt;
    ZshSpec result{match[1], {}, "none"};
    // The second group takes part when the names stand in braces, as in {-h,--help}; otherwise the
    // single name is in the third.
    if (match[2].matched) {
        for (auto name : words(std::regex_replace(match[2].str(), std::regex(","), " "))) result.names.push_back(name);
    } else {
        result.names.push_back(match[3]);
    }
    // What follows the description: empty for no argument, ":message:action" for a required one,
    // "::message:action" for an optional one. The search for the action's colon starts at 1 or 2
    // to step over the leading colons.
    std::string rest = match[4];
    if (rest.empty()) return result;
    const bool optional = rest.starts_with("::");
    // ":message:action", the action empty when it is left out.
    const auto actionAt = rest.find(':', optional ? 2 : 1);
    const std::string action = actionAt == std::string::npos ? "" : rest.substr(actionAt + 1);
    std::string offered = "nothing";
    if (action.starts_with("_CorvaneInput_consoles")) {
        offered = "a console --list-bridges prints";
    } else if (action.starts_with("_files")) {
        offered = "a file";
    } else if (action.starts_with("(")) {
        // Drops the enclosing parentheses, so "(neutral watchdog)" becomes "neutral watchdog", the
        // form offer() gives.
        offered = action.substr(1, action.size() - 2);
    }
    result.argument = (optional ? "optional, " : "required, ") + offered;
    return result;
}

std::string argumentAndOffer(const OptionSpec& option) {
    switch (option.argument) {
    case Argument::none: return "none";
    case Argument::required: return "required, " + offer(option);
    case Argument::optional: return "optional, " + offer(option);
    }
    return "";
}

TEST(ZshCompletion, OffersTheTablesOptionsWhereTheyCountAndTheirArguments) {
    const std::string script = readSource("dist/completions/_CorvaneInput");
    const auto firstOnly = script.find("options+=(");
    ASSERT_NE(firstOnly, std::string::npos) << "no options for the first word in the zsh completion";

    std::map<std::string, std::string> specs, expected;
    std::set<std::string> first, exclusive;
    std::size_t at = 0;
    for (const auto& line : lines(script)) {
        // Now the offset just past this line and its newline. A spec whose line ends after the
        // position of "options+=(" counts as offered for the first word, so specs for other
        // positions have to stand before it.
        at += line.size() + 1;
        const auto spec = zshSpec(line);
        if (!spec) continue;
        for (const auto& name : spec->names) {
            specs[name] = spec->argument;
            if (at > firstOnly) first.insert(name);
            // In _arguments, the hyphen excludes the other options and the star the remaining
            // arguments, so after such an option nothing else is offered.
            if (spec->exclusions == "- *") exclusive.insert(name);
        }
    }
    for (const OptionSpec& option : corvane::optionTable())
        if (option.place == Place::anywhere)
            for (const auto& name : namesOf(option)) expected[name] = argumentAndOffer(option);
    // The inspection's own words are completed in its branch, below.
    for (const OptionSpec& option : corvane::optionTable())
        if (option.place == Place::first) expected[std::string(option.name)] = "none";
    EXPECT_EQ(specs, expected);
    EXPECT_EQ(listed(first), listed(tableNames([](auto& o) { return o.place == Place::first; })));
    EXPECT_EQ(listed(exclusive), listed(tableNames([](auto& o) { return o.endsParsing || o.place == Place::first; })));

    std::smatch match;
    // Zsh arrays count from 1 and the command is word 1, so the slice holds the arguments before
    // the one being completed. The pattern wants the labels joined by bars without blanks.
    ASSERT_TRUE(std::regex_search(script, match, std::regex(R"(for word in \$words\[2,CURRENT-1\]; do\n\s*case \$word in\n\s*([-a-z|]+)\) return 1 ;;)")))
        << "no loop over the words typed that ends the completion after the options that end the line";
    std::set<std::string> ending;
    for (auto name : words(std::regex_replace(match[1].str(), std::regex(R"(\|)"), " "))) ending.insert(name);
    EXPECT_EQ(listed(ending), listed(tableNames(endsTheLine)));

    ASSERT_TRUE(std::regex_search(script, match, std::regex(R"(tests=\(([^)]*)\))")));
    std::string tests;
    for (auto entry : lines(match[1]))
        if (const auto colon = entry.find(':'); colon != std::string::npos) {
            const auto quote = entry.find('\'');
            // Takes the name between the opening quote and the colon. With the quote at 4 and the
            // colon at 12, the 7 characters from 5 are "neutral". Lines without a colon were
            // skipped.
            tests += (tests.empty() ? "" : " ") + entry.substr(quote + 1, colon - quote - 1);
        }
    EXPECT_EQ(tests, offer(*corvane::findOption("--inspect")));
    ASSERT_TRUE(std::regex_search(script, match, std::regex(R"(compadd .* -- (--[-a-z]+(?: --[-a-z]+)*))")));
    // The words after the "--" of compadd are compared as one string, so they must be separated by
    // single spaces and stand in sorted order.
    EXPECT_EQ(" " + match[1].str(), listed(tableNames([](auto& o) { return o.place == Place::afterSelfTest; })));
}

} // namespace
