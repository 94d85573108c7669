/*
 * Runs the bridge simulator as a child process for tests and writes input traces for it. The
 * constructor waits for the line that names the console and keeps its path. Freezing and
 * unplugging are done with signals, and a shared flag remembers a stopped process so that it is
 * resumed before it is asked to end.
 */
#include "support/BridgeSimulator.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace corvane::testing {

namespace {

const std::string consolePrefix = "bridge-sim: console at ";

// Keeps the low 8 bits only, so callers can pass a shifted value unmasked: 0x1a24 gives "24".
std::string hexByte(unsigned value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", value & 0xffu);
    return text;
}

// A trackpad payload with one touching finger at (x, 0): header (no button, frame counter),
// then the position word, axes, pressure, orientation, and phase/identifier.
std::string touchingFinger(unsigned frame, int x, bool first) {
    // Keeps x as 13-bit two's complement: -1500 becomes 0x1a24, written low byte first as
    // 241a0000.
    const auto word = static_cast<std::uint32_t>(x) & 0x1fffu;
    std::string hex = "00" + hexByte(frame) + hexByte(frame >> 8);
    for (int shift = 0; shift < 32; shift += 8) hex += hexByte(word >> shift);
    hex += "30282040";
    // The first contact gives 0x11, later frames 0x21.
    hex += hexByte((first ? 1u : 2u) << 4 | 1u);
    return hex;
}

} // namespace

std::string BridgeSimulator::program() { return CORVANE_BINARY_DIR "/tools/bridge-sim/corvane-bridge-sim"; }

BridgeSimulator::BridgeSimulator(const std::vector<std::string>& arguments) {
    process_ = std::make_unique<ChildProcess>(program(), arguments);
    auto line = process_->waitForStdout(consolePrefix, std::chrono::seconds(10));
    if (!line) throw std::runtime_error("the bridge simulator did not start: " + process_->text(ChildProcess::Stream::err));
    path_ = line->substr(line->find(consolePrefix) + consolePrefix.size());
}

BridgeSimulator::~BridgeSimulator() {
    if (process_->exited()) return;
    // A stopped process would leave SIGTERM pending, so it must be continued first.
    if (frozen_) process_->sendSignal(SIGCONT);
    process_->sendSignal(SIGTERM);
    process_->waitForExit(std::chrono::seconds(5));
}

ChildProcess::ExitStatus BridgeSimulator::unplug(std::chrono::milliseconds timeout) {
    if (frozen_) process_->sendSignal(SIGCONT);
    frozen_ = false;
    process_->sendSignal(SIGTERM);
    return process_->waitForExit(timeout);
}

void BridgeSimulator::freeze() {
    process_->sendSignal(SIGSTOP);
    frozen_ = true;
}

std::string writeHoldingTrace(const std::string& path, int seconds, unsigned liftEvery, unsigned intervalUs) {
    std::ofstream out(path, std::ios::trunc);
    out << "# nothing held, so both devices arm\n"
        << "0 trackpad 0x31 000000\n"
        << "0 mouse 0x12 00000000000000\n"
        << "# a finger rests and slides right; the mouse button stays down\n";
    // Two seconds at 8000 microseconds make 250 steps. The interval must not be zero.
    const unsigned steps = static_cast<unsigned>(seconds) * 1000000u / intervalUs;
    bool touching = false;
    for (unsigned i = 0; i < steps; ++i) {
        // With liftEvery 4 the finger lifts at steps 3, 7 and so on; 0 means never.
        if (liftEvery > 0 && i % liftEvery == liftEvery - 1) {
            out << intervalUs << " trackpad 0x31 00" << hexByte(i + 1) << hexByte((i + 1) >> 8)
                << "\n0 mouse 0x12 00000000000000\n";
            touching = false;
            continue;
        }
        // x runs from -1500 to 1499, then starts over.
        out << intervalUs << " trackpad 0x31 " << touchingFinger(i + 1, -1500 + static_cast<int>(i % 3000), !touching)
            << "\n0 mouse 0x12 01000000000000\n";
        touching = true;
    }
    // Flushing first brings out write errors still hidden in the buffer.
    if (!out.flush()) throw std::runtime_error("cannot write the trace " + path);
    return path;
}

} // namespace corvane::testing
