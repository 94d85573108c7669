// The service's turns under faults: a service that waits while the console is held, bridges
// that cannot be used beside a good one, and an ending while the console's ownership check
// hangs. The real service runs against the virtual driver and bridges on pseudo-terminals.
#include "CorvaneInput/coordination/HelperStatus.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/ProcessWatch.h"
#include "support/PtyBridge.h"
#include "support/ScriptedBridge.h"
#include "support/TemporaryStateDirectory.h"
#include "support/VirtualDriver.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using State = HelperStatus::State;

namespace {

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

auto inState(State state) {
    return [state](const HelperStatus& s) { return s.state == state; };
}

// A state directory, the virtual driver with bridges plugged in, and services on them.
struct ServiceRig {
    TemporaryStateDirectory state;
    VirtualDriver driver;

    void plugIn(const std::string& path) {
        auto answer = nlohmann::json::parse(
            driver.request(R"({"op":"sim.addSerial","path":")" + path + R"(","vendor":1452,"product":801})"));
        ASSERT_EQ(answer["result"], 0) << answer.dump();
    }
    std::unique_ptr<ChildProcess> service() {
        return std::make_unique<ChildProcess>(helperProgram, std::vector<std::string>{"--service"});
    }
    // The setup app holds the console: this test process is the live holder.
    void takeHold() { std::ofstream(state.file("console-hold")) << getpid(); }
    void releaseHold() { std::filesystem::remove(state.file("console-hold")); }
};

std::string story(ChildProcess& helper) {
    return "status: " + lastStatus() + "\nstdout:\n" + helper.text(ChildProcess::Stream::out) + "\nstderr:\n" +
           helper.text(ChildProcess::Stream::err);
}

// ---------------------------------------------------------------------------------------------
// A service that does not serve the state directory waits in its slices while the console is
// held, instead of trying again at once.

enum class NotServing { lockTaken, directoryRefused };

struct WaitingCase {
    const char* name;
    NotServing why;
};

class WaitingServiceWhileHeld : public ::testing::TestWithParam<WaitingCase> {};

TEST_P(WaitingServiceWhileHeld, UsesAlmostNoProcessorTime) {
    ServiceRig rig;
    ScriptedBridge bridge;
    rig.plugIn(bridge.path());
    std::unique_ptr<ChildProcess> first;
    if (GetParam().why == NotServing::lockTaken) {
        first = rig.service();
        ASSERT_TRUE(waitForStatus(runningOn(bridge.path()))) << story(*first);
        rig.takeHold();
        ASSERT_TRUE(waitForStatus(inState(State::yielded))) << story(*first);
    } else {
        rig.takeHold();
        std::filesystem::permissions(rig.state.path(), std::filesystem::perms::all);  // writable by others
    }
    auto waiting = rig.service();
    ASSERT_TRUE(waiting->waitForLine(ChildProcess::Stream::err, [](const std::string& line) {
        return line.find("Another helper") != std::string::npos || endsWith(line, "; trying again.");
    })) << story(*waiting);

    // Processor time is the property: a waiting service wakes 20 times a second and does next
    // to nothing, where a spinning one uses a core. The bound is a tenth of the wall time, far
    // above the first and far below the second even with the machine's cores shared.
    const auto before = processorTime(waiting->pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const auto used = processorTime(waiting->pid()) - before;
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(used * 10, wall) << used.count() << " ms of processor time in " << wall.count() << " ms\n"
                               << story(*waiting);
    EXPECT_FALSE(waiting->exited()) << story(*waiting);

    if (GetParam().why == NotServing::directoryRefused)
        std::filesystem::permissions(rig.state.path(), std::filesystem::perms::owner_all);
    rig.releaseHold();
    waiting->sendSignal(SIGTERM);
    EXPECT_EQ(waiting->waitForExit(5s).code, 0) << story(*waiting);
    if (first) {
        first->sendSignal(SIGTERM);
        EXPECT_EQ(first->waitForExit(5s).code, 0) << story(*first);
    }
}

INSTANTIATE_TEST_SUITE_P(Service, WaitingServiceWhileHeld,
                         ::testing::Values(WaitingCase{"SecondServiceWaitingForTheLock", NotServing::lockTaken},
                                           WaitingCase{"StateDirectoryRefused", NotServing::directoryRefused}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A first bridge that cannot be used passes the turn to a good second one at once; the retry
// line is for a pass with no usable bridge.

// Answers "s" with the combined-input capability and never streams anything.
class AnswersNeverStreams {
public:
    AnswersNeverStreams() : thread_([this] { loop(); }) {}
    ~AnswersNeverStreams() {
        stop_ = true;
        thread_.join();
    }
    const std::string& path() const { return pty_.path(); }

private:
    void loop() {
        while (!stop_) {
            if (pty_.waitForLine("s", 50ms)) pty_.writeLine("EVT capabilities version=2 combined=1");
        }
    }
    PtyBridge pty_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ServicePasses, TheTurnFromABridgeThatAnswersAndNeverStreamsToAGoodOne) {
    ServiceRig rig;
    AnswersNeverStreams neverStreams;
    ScriptedBridge good;
    // The service tries bridges in the order of their paths: links named to sort so.
    const std::string first = rig.state.file("a-bridge");
    const std::string second = rig.state.file("b-bridge");
    std::filesystem::create_symlink(neverStreams.path(), first);
    std::filesystem::create_symlink(good.path(), second);
    rig.plugIn(first);
    rig.plugIn(second);
    auto service = rig.service();

    // The first bridge costs its 5 s of silence once before the good one runs.
    ASSERT_TRUE(waitForStatus(runningOn(second), 20s)) << story(*service);
    const auto& errors = service->lines(ChildProcess::Stream::err);
    EXPECT_TRUE(std::none_of(errors.begin(), errors.end(), [](const auto& l) { return endsWith(l, "; trying again."); }))
        << story(*service);

    service->sendSignal(SIGTERM);
    EXPECT_EQ(service->waitForExit(5s).code, 0) << story(*service);
}

// ---------------------------------------------------------------------------------------------
// A stop while the console's ownership check hangs ends the service within the second a
// service manager waits, and its last word promises nothing more.

TEST(ServiceEnding, StopDuringAHungOwnershipCheckEndsWithinASecond) {
    ServiceRig rig;
    ScriptedBridge bridge;
    rig.plugIn(bridge.path());
    auto service = rig.service();
    std::optional<pid_t> frozen;
    for (int attempt = 0; attempt < 5 && !frozen; ++attempt) {
        frozen = freezeOwnershipProbe(service->pid(), 5s);
        if (frozen) break;
        // Every probe finished before it could be stopped: a hold and its release make the
        // service open the console again.
        rig.takeHold();
        ASSERT_TRUE(waitForStatus(inState(State::yielded))) << story(*service);
        rig.releaseHold();
    }
    ASSERT_TRUE(frozen) << "no probe could be caught\n" << story(*service);

    const auto stop = std::chrono::steady_clock::now();
    service->sendSignal(SIGTERM);
    const auto status = service->waitForExit(5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop);
    EXPECT_EQ(status.code, 0) << story(*service);
    // The second is the property: launchd kills a service that takes longer.
    EXPECT_LT(took, 1000ms) << story(*service);
    const auto& errors = service->lines(ChildProcess::Stream::err);
    ASSERT_FALSE(errors.empty()) << story(*service);
    EXPECT_FALSE(endsWith(errors.back(), "trying again.")) << story(*service);
    EXPECT_TRUE(eventually([&] { return gone(*frozen); }, 1s)) << "the stuck lsof was left behind";
    kill(*frozen, SIGKILL);
}

} // namespace
