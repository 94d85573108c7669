// The analysis page's colours: a discard's mark never looks like a device or an event line.
#include "CorvaneInputCLI/diagnosis/PagePalette.h"
#include "CorvaneInputCLI/diagnosis/VerdictForms.h"

#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <string>

namespace {

namespace palette = corvane::pagePalette;
using corvane::verdictForms::Rule;

// CIELAB of an sRGB "#rrggbb" (D65), where a distance is about what the eye tells apart.
std::array<double, 3> lab(const char* hex) {
    const std::string text(hex);
    EXPECT_EQ(text.size(), 7u) << text;
    double xyz[3] = {0, 0, 0};
    double linear[3];
    for (int i = 0; i < 3; ++i) {
        const double c = std::stoi(text.substr(1 + 2 * i, 2), nullptr, 16) / 255.0;
        linear[i] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
    const double m[3][3] = {{0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}};
    const double white[3] = {0.95047, 1.0, 1.08883};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) xyz[r] += m[r][c] * linear[c];
        xyz[r] /= white[r];
    }
    auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
    return {116 * f(xyz[1]) - 16, 500 * (f(xyz[0]) - f(xyz[1])), 200 * (f(xyz[1]) - f(xyz[2]))};
}

double distance(const char* a, const char* b) {
    const auto p = lab(a), q = lab(b);
    return std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
}

// CIE76: about 2.3 is the least the eye notices; these stay apart at a glance, on a small mark.
constexpr double markApart = 25;
constexpr double rulesApart = 20;

TEST(PagePalette, NoDiscardMarkLooksLikeADeviceOrAnEventLine) {
    for (const auto& rule : palette::rules())
        for (const auto& line : palette::lines())
            EXPECT_GE(distance(rule.hex, line.hex), markApart)
                << rule.what << " " << rule.hex << " and " << line.what << " " << line.hex;
}

TEST(PagePalette, EveryTwoRulesAndEveryTwoLinesDiffer) {
    const auto rules = palette::rules();
    for (std::size_t i = 0; i < rules.size(); ++i)
        for (std::size_t j = i + 1; j < rules.size(); ++j)
            EXPECT_GE(distance(rules[i].hex, rules[j].hex), rulesApart) << rules[i].what << " and " << rules[j].what;
    const auto lines = palette::lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
        for (std::size_t j = i + 1; j < lines.size(); ++j)
            EXPECT_GE(distance(lines[i].hex, lines[j].hex), markApart) << lines[i].what << " and " << lines[j].what;
    // A connection's start and its end are told apart by colour, not only by their words.
    EXPECT_GE(distance(palette::connection, palette::end), markApart);
}

TEST(PagePalette, EveryDiscardThePageCanShowHasAColourOfItsOwn) {
    std::vector<std::string> names;
    for (int r = 0; r <= static_cast<int>(Rule::closed); ++r) {
        const auto rule = static_cast<Rule>(r);
        // Accepted records are no discard; another token's and those before ready are ignored.
        if (rule == Rule::accepted || rule == Rule::otherToken || rule == Rule::notReady) continue;
        names.push_back(corvane::verdictForms::of(rule).name);
    }
    for (const auto& form : corvane::verdictForms::discard::all) names.push_back(form.name);
    EXPECT_EQ(names.size(), palette::rules().size());
    for (const auto& name : names) {
        bool listed = false;
        for (const auto& rule : palette::rules()) listed = listed || rule.what == name;
        EXPECT_TRUE(listed) << name;
        EXPECT_EQ(std::string(palette::rule(name)).size(), 7u) << name;
    }
}

} // namespace
