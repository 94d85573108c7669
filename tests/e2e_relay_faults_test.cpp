// Relay clients that misbehave end to end: one that never reads, one that floods the socket
// with lines the relay refuses, and one that writes without pause.
#include "support/ProcFilesystem.h"
#include "support/Rig.h"
#include "support/RelayClient.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------------------------
// Relay clients that never read, or flood the socket.

enum class Misbehaviour { neverReads, floods };

struct RelayCase {
    const char* name;
    Misbehaviour what;
};

class RelayClientFaults : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RelayClientFaults, NeitherStallNorDisturbTheStream) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ASSERT_TRUE(rig.serviceRunningOn(bridge));
    ChildProcess& helper = *rig.helper;
    const auto baseline = descriptors(helper.pid());
    const std::uint32_t token = bridge.streaming();

    {
        RelayClient client(rig.state.file("console.sock"), 200ms);
        ASSERT_TRUE(client.connected());
        if (GetParam().what == Misbehaviour::neverReads) {
            // Far more console chatter than the helper keeps for a client: it lets the client go.
            ASSERT_TRUE(waitForDescriptors(helper.pid(), baseline.size() + 1).first) << "the client was not taken";
            const std::string chatter = "EVT note " + std::string(400, 'x');
            for (int i = 0; i < 1500; ++i) bridge.say(chatter);
            // The helper closes its end while this client, still not reading, keeps its own open.
            expectDescriptorsBackTo(helper.pid(), baseline);
            EXPECT_TRUE(client.readsToTheEnd(5s));
            auto [streaming, state] = waitForDriver(rig.driver, bothHeld);
            EXPECT_TRUE(streaming) << state.dump();
        } else {
            // Refused lines only: overlong, the stream's own commands, bytes that are not text.
            std::string junk = std::string(300, 'y') + "\ninput on 7\ninput off " + std::to_string(token) + "\r\n";
            for (int i = 0; i < 64; ++i) junk += static_cast<char>(0x80 + i);
            junk += "\n";
            EXPECT_GT(client.flood(junk, 8 << 20), 1u << 20);
            auto [streaming, state] = waitForDriver(rig.driver, bothHeld);
            EXPECT_TRUE(streaming) << state.dump();
        }
    }

    // The stream went on under the same token; nothing the client sent reached the bridge.
    EXPECT_EQ(bridge.streaming(), token);
    for (const auto& line : bridge.received()) {
        EXPECT_TRUE(line == "s" || startsWith(line, "input on ")) << line;
    }
    EXPECT_TRUE(waitForStatus(runningOn(bridge.path()), 0ms)) << rig.story();
    EXPECT_TRUE(helper.lines(ChildProcess::Stream::err).empty()) << rig.story();
    expectDescriptorsBackTo(helper.pid(), baseline);
    rig.stopService();
}

INSTANTIATE_TEST_SUITE_P(Faults, RelayClientFaults,
                         ::testing::Values(RelayCase{"NeverReads", Misbehaviour::neverReads},
                                           RelayCase{"Floods", Misbehaviour::floods}),
                         caseName<RelayCase>);

TEST(Faults, ARelayClientWritingWithoutPauseCannotStarveTheLoop) {
    Rig rig;
    ScriptedBridge bridge(holdingScript());
    ASSERT_TRUE(rig.serviceRunningOn(bridge));
    ChildProcess& helper = *rig.helper;
    const std::uint32_t token = bridge.streaming();

    // 200 kB writes of bytes that are no text at all, as fast as the socket takes them.
    RelayClient client(rig.state.file("console.sock"), 500ms);
    ASSERT_TRUE(client.connected());
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const std::string burst(200 << 10, '\xff');
        while (flooding && client.flood(burst, burst.size()) > 0) {
        }
    });
    // A loop that keeps turning forwards them within two seconds; a starved one forwards none,
    // however long it is given, so the bound is generous for a loaded machine.
    const auto forwarded = forwardsMoreReports(rig.driver, 8, 10s);
    flooding = false;
    flood.join();
    EXPECT_TRUE(forwarded) << rig.story();
    EXPECT_EQ(bridge.streaming(), token);
    EXPECT_TRUE(waitForStatus(runningOn(bridge.path()), 0ms)) << rig.story();
    EXPECT_TRUE(helper.lines(ChildProcess::Stream::err).empty()) << rig.story();
    rig.stopService();
}

} // namespace
