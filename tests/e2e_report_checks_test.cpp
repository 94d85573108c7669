// The helper's report checks, judged end to end by the stand-ins: the bridge simulator plays a
// trace of reports written here from the layouts, and the virtual driver reads whatever reaches
// it with its own reading of them. A report the layouts refuse never reaches the driver, and a
// device is never armed by a report that holds something.
#include "support/BridgeSimulator.h"
#include "support/ChildProcess.h"
#include "support/EndToEnd.h"
#include "support/TemporaryDirectory.h"
#include "support/VirtualDriver.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using namespace corvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The watchdog is set far beyond any wait here, so that nothing but the helper's frames
// changes what the driver holds.
const std::vector<std::string> slowWatchdog = {"--multitouch-delay", "50", "--watchdog-ms", "5000"};
// Generous: a helper on a loaded machine takes a while to start and to renew its stream.
constexpr auto patience = 20s;

// Payload hex of reports that hold nothing: the trackpad's bare header, the mouse's plain report.
const std::string trackpadNothing = "000000";
const std::string mouseNothing = "00000000000000";

std::int64_t counter(const json& state, const std::string& device, const char* name) {
    return state[device][name].get<std::int64_t>();
}

std::string hexByte(unsigned value) {
    static constexpr char digits[] = "0123456789abcdef";
    return {digits[(value >> 4) & 0x0f], digits[value & 0x0f]};
}

// A trace step; the report ID is the device's multitouch report unless given.
std::string reportLine(unsigned delayUs, const std::string& device, const std::string& hex, std::string id = {}) {
    if (id.empty()) id = device == "mouse" ? "0x12" : "0x31";
    return std::to_string(delayUs) + " " + device + " " + id + " " + hex;
}

// One run: the driver, a simulator playing `trace`, and the helper forwarding between them.
struct Forwarding {
    explicit Forwarding(const std::vector<std::string>& trace)
        : directory("corvane-report-checks"), driver(slowWatchdog), bridge(simulatorArguments(trace)),
          helper(helperProgram, {"--port", bridge.path()}) {}

    std::vector<std::string> simulatorArguments(const std::vector<std::string>& trace) {
        const std::string path = directory.path() + "/reports.trace";
        std::ofstream out(path);
        for (const auto& line : trace) out << line << '\n';
        out.close();
        return {"--trace", path};
    }

    std::string said() { return helper.text(ChildProcess::Stream::out) + helper.text(ChildProcess::Stream::err); }

    TemporaryDirectory directory;
    VirtualDriver driver;
    BridgeSimulator bridge;
    ChildProcess helper;
};

// ---------------------------------------------------------------------------------------------
// Reports the layouts refuse. Each trace holds a report that arms the device, the broken one,
// and more that arm it; the helper drops the broken report (and renews its stream, upon which
// the simulator starts the trace again), so the driver keeps receiving the good ones and
// refuses nothing.

struct Refused {
    std::string name;
    std::string device;
    std::string hex;
    bool discarded;  // the helper says so; a report without a frame is merely not forwarded
    std::string id = {};
};

void PrintTo(const Refused& c, std::ostream* out) { *out << c.name; }

// Two trackpad contacts (9 bytes each) whose identifier bytes are `first` and `second`.
std::string trackpadContacts(unsigned first, unsigned second) {
    return trackpadNothing + "0000000000000000" + hexByte(first) + "0000000000000000" + hexByte(second);
}
// Two mouse contacts (8 bytes each) after the 13-byte header, identifiers in bytes 5 and 6.
std::string mouseContacts(unsigned five, unsigned six) {
    const std::string contact = "0000000000";
    return mouseNothing + "000000000000" + contact + hexByte(five) + "0000" + contact + hexByte(five) + hexByte(six) +
           "00";
}

const Refused refused[] = {
    {"TrackpadEightByteContact", "trackpad", trackpadNothing + "0000000000000000", true},
    {"TrackpadTenByteContact", "trackpad", trackpadNothing + "00000000000000000000", true},
    {"TrackpadSixteenContacts", "trackpad", trackpadNothing + std::string(16 * 18, '0'), true},
    {"TrackpadRepeatedIdentifier", "trackpad", trackpadContacts(0x13, 0x03), true},
    {"MouseTwelveBytes", "mouse", "000000000000000000000000", true},
    {"MouseNineByteContact", "mouse", mouseNothing + "000000000000" + "000000000000000000", true},
    {"MouseRepeatedIdentifier", "mouse", mouseContacts(0x40, 0x04), true},
    {"TrackpadReportWithoutFrame", "trackpad", "0102", false, "0x90"},
    {"MouseReportWithoutFrame", "mouse", "0102", false, "0x90"},
};

class RefusedReport : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedReport, NeverReachesTheDriver) {
    const Refused& c = GetParam();
    const std::string nothing = c.device == "mouse" ? mouseNothing : trackpadNothing;
    Forwarding run({reportLine(0, c.device, nothing), reportLine(10000, c.device, c.hex, c.id),
                    reportLine(10000, c.device, nothing), reportLine(10000, c.device, nothing)});
    if (c.discarded) {
        EXPECT_TRUE(run.helper.waitForLine(ChildProcess::Stream::out, [](const std::string& line) {
            return line.starts_with("Invalid ") && line.ends_with(" discarded.");
        }, patience)) << run.said();
    }
    // Three frames: the helper has forwarded good reports on either side of the broken one.
    auto [forwarded, state] = waitForDriver(run.driver, [&](const json& s) {
        return counter(s, c.device, "frames") >= 3 || counter(s, c.device, "refused") > 0;
    }, patience);
    EXPECT_TRUE(forwarded) << state.dump() << "\n" << run.said();
    EXPECT_EQ(counter(state, "trackpad", "refused"), 0) << "the driver refused a frame: " << state.dump();
    EXPECT_EQ(counter(state, "mouse", "refused"), 0) << "the driver refused a frame: " << state.dump();
    EXPECT_GE(counter(state, c.device, "frames"), 3) << state.dump() << "\n" << run.said();
    if (!c.discarded) {
        for (const auto& line : run.helper.lines(ChildProcess::Stream::out))
            EXPECT_FALSE(line.starts_with("Invalid ")) << "a valid report was discarded:\n" << run.said();
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RefusedReport, ::testing::ValuesIn(refused),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Reports that hold something. The trace holds something on one device for 20 reports, then
// the other device reports nothing, which arms that one. Its frames arrive after whatever the
// helper sent of the first device's reports, so by then the first device must have none.

struct Holding {
    std::string name;
    std::string device;
    std::string hex;
};

void PrintTo(const Holding& c, std::ostream* out) { *out << c.name; }

// One trackpad contact, identifier 1, touching by its contact byte `byte` (4 to 7) alone.
std::string trackpadTouching(unsigned byte) {
    std::string contact = "00010000";
    for (unsigned at = 4; at <= 7; ++at) contact += at == byte ? "01" : "00";
    return trackpadNothing + contact + "01";
}

const Holding holding[] = {
    {"TrackpadButton", "trackpad", "010000"},
    {"TrackpadContactByte4", "trackpad", trackpadTouching(4)},
    {"TrackpadContactByte5", "trackpad", trackpadTouching(5)},
    {"TrackpadContactByte6", "trackpad", trackpadTouching(6)},
    {"TrackpadContactByte7", "trackpad", trackpadTouching(7)},
    {"MouseFirstButton", "mouse", "01000000000000"},
    {"MouseSecondButton", "mouse", "02000000000000"},
    {"MouseHeaderButton", "mouse", "01000000000000000000000000"},
    // The header form with one contact whose byte 7 is 0x10.
    {"MouseContactTouching", "mouse", "00000000000000000000000000" + std::string("0000000000000010")},
};

class HoldingReport : public ::testing::TestWithParam<Holding> {};

TEST_P(HoldingReport, NeverArmsTheDevice) {
    const Holding& c = GetParam();
    const std::string other = c.device == "mouse" ? "trackpad" : "mouse";
    std::vector<std::string> trace;
    for (unsigned step = 0; step < 20; ++step) trace.push_back(reportLine(10000, c.device, c.hex));
    for (unsigned step = 0; step < 20; ++step)
        trace.push_back(reportLine(10000, other, other == "mouse" ? mouseNothing : trackpadNothing));
    Forwarding run(trace);
    auto [forwarded, state] = waitForDriver(run.driver, [&](const json& s) {
        return counter(s, other, "frames") >= 3;
    }, patience);
    ASSERT_TRUE(forwarded) << state.dump() << "\n" << run.said();
    EXPECT_EQ(counter(state, c.device, "frames"), 0)
        << "frames holding something reached the driver before the device was armed: " << state.dump();
    EXPECT_EQ(counter(state, c.device, "refused") + counter(state, other, "refused"), 0) << state.dump();
}

INSTANTIATE_TEST_SUITE_P(Layouts, HoldingReport, ::testing::ValuesIn(holding),
                         [](const auto& info) { return info.param.name; });

} // namespace
