/*
 * Holds the page's colours in two tables, one for devices and event lines and one for discards,
 * and looks a discard's colour up by name. The discard table takes its names from verdictForms, so
 * the lookup matches the names defined there.
 */
#include "CorvaneInputCLI/diagnosis/PagePalette.h"

#include "CorvaneInputCLI/diagnosis/VerdictForms.h"

#include <vector>

namespace corvane::pagePalette {

namespace {

using verdictForms::Rule;

constexpr Colour lineColours[] = {{"trackpad", trackpad}, {"mouse", mouse},     {"connection", connection},
                                  {"end", end},           {"renewal", renewal}, {"pause", pause}};

// Picked apart in CIELAB: every two here, and each of these and every line, stay well apart.
const std::vector<Colour>& ruleColours() {
    // Built once, on the first call, and kept for the program's life, so the spans rules() hands
    // out stay valid. Each entry only views its name; the text itself stays in verdictForms.
    static const std::vector<Colour> colours = [] {
        auto name = [](Rule rule) { return std::string_view(verdictForms::of(rule).name); };
        return std::vector<Colour>{
            {verdictForms::discard::malformed.name, "#8c564b"},
            {verdictForms::discard::invalidReport.name, "#f781bf"},
            {verdictForms::discard::overlong.name, "#a0a0a0"},
            {verdictForms::discard::notUtf8.name, "#bcbd22"},
            {name(Rule::firstReadyLate), "#00a087"},
            {name(Rule::stale), "#1a237e"},
            {name(Rule::timeRange), "#5d7a1f"},
            {name(Rule::timeBackwards), "#ffd9a0"},
            {name(Rule::clockWindow), "#00e5ff"},
            {name(Rule::sequenceGap), "#f4a6a6"},
            {name(Rule::sequenceExhausted), "#0701fe"},
            {name(Rule::invalidated), "#6d2f5c"},
            {name(Rule::closed), "#ff00ff"},
        };
    }();
    return colours;
}

} // namespace

std::span<const Colour> lines() { return lineColours; }

std::span<const Colour> rules() { return ruleColours(); }

const char* rule(std::string_view name) {
    // A linear scan for an exact, case-sensitive match.
    for (const Colour& colour : ruleColours())
        if (colour.what == name) return colour.hex;
    return "#000000";  // a rule the page does not draw on its own
}

} // namespace corvane::pagePalette
