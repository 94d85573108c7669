#include "CorvaneInput/coordination/BridgeStatusCache.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using corvane::BridgeStatusCache;
using Lines = std::vector<std::string>;

TEST(BridgeStatusCacheTest, KeepsTheLatestLinePerKindAndDevice) {
    BridgeStatusCache cache;
    EXPECT_TRUE(cache.isEmpty());
    cache.note("EVT link device=trackpad state=disconnected");
    cache.note("EVT capabilities firmware=combined version=3");
    cache.note("EVT link device=trackpad state=connected");
    cache.note("EVT link state=connected device=mouse");
    cache.note("EVT capabilities firmware=combined version=4");
    cache.note("EVT   link   device=trackpad   state=paired");
    EXPECT_FALSE(cache.isEmpty());
    EXPECT_EQ(cache.all(), (Lines{"EVT   link   device=trackpad   state=paired",
                                  "EVT capabilities firmware=combined version=4",
                                  "EVT link state=connected device=mouse"}));
}

TEST(BridgeStatusCacheTest, TheFirstDeviceFieldDecides) {
    BridgeStatusCache cache;
    cache.note("EVT battery device=mouse device=trackpad level=80");
    cache.note("EVT battery device=mouse level=70");
    cache.note("EVT battery level=50");
    EXPECT_EQ(cache.all(), (Lines{"EVT battery device=mouse level=70", "EVT battery level=50"}));
}

TEST(BridgeStatusCacheTest, IgnoresWhatIsNotAStatusLine) {
    BridgeStatusCache cache;
    const char* table[] = {
        "",
        "EVT",
        "  EVT  ",
        "EVT input 1a2b 7 2 123456 0102",
        "EVT input",
        "EVT input.ready token=1a2b",
        "EVT pair.closed device=trackpad",
        // One-off events: handed out with a later status they would look new.
        "EVT error reason=unknown-command",
        "EVT  error device=mouse reason=busy",
        "LOG link device=trackpad state=connected",
        "evt link device=trackpad",
        "EVTS link device=trackpad",
        "OK link",
    };
    for (const char* line : table) cache.note(line);
    EXPECT_TRUE(cache.isEmpty());
    EXPECT_TRUE(cache.all().empty());
    cache.note("EVT inputs device=mouse");
    EXPECT_EQ(cache.all(), Lines{"EVT inputs device=mouse"});
}

// However many kinds the bridge invents, the cache and an answer from it stay bounded; what is
// already cached keeps being kept up to date.
TEST(BridgeStatusCacheTest, NewKindsAndLongerLinesPastTheLimitsAreLeftOut) {
    BridgeStatusCache manyKinds;
    for (int i = 0; i < 40; ++i) manyKinds.note("EVT kind" + std::to_string(i) + " state=1");
    manyKinds.note("EVT kind0 state=2");
    auto kept = manyKinds.all();
    ASSERT_EQ(kept.size(), 32u);
    EXPECT_EQ(kept.front(), "EVT kind0 state=2");
    EXPECT_EQ(kept.back(), "EVT kind31 state=1");

    // Three lines of 6000 bytes, with their line ends, pass 16384 bytes.
    auto line = [](const std::string& kind, char fill) { return "EVT " + kind + " " + std::string(6000 - 5 - kind.size(), fill); };
    BridgeStatusCache manyBytes;
    manyBytes.note(line("a", 'x'));
    manyBytes.note(line("b", 'x'));
    manyBytes.note(line("c", 'x'));
    EXPECT_EQ(manyBytes.all(), (Lines{line("a", 'x'), line("b", 'x')}));
    manyBytes.note(line("b", 'y'));  // a line of the same length replaces its kind's
    manyBytes.note(line("a", 'y') + std::string(5000, 'z'));  // too long once the old line is gone
    EXPECT_EQ(manyBytes.all(), (Lines{line("a", 'x'), line("b", 'y')}));
}
