// Bytes from the bridge console into lines. The framer must give, in order, the lines and the
// lost lines a plain reading of the framing gives (a line ends at LF, one CR before the LF
// goes, 511 bytes at most, UTF-8 only; an overlong line is lost as soon as its 512th byte
// arrives), whatever the chunks the bytes arrive in; and the serial port, reading the same
// bytes from a pseudo-terminal, must return the same lines.
#include "CorvaneInput/bridge/BridgeSerialPort.h"
#include "CorvaneInput/base/Utf8.h"
#include "support/Property.h"
#include "support/PtyBridge.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace corvane;
using corvane::fuzz::require;
using corvane::fuzz::shown;

// A line, or "lost" for a line that never became one.
struct Event {
    bool lost = false;
    std::string line;
    bool operator==(const Event&) const = default;
};

std::vector<Event> eventsPlainly(std::string_view bytes) {
    std::vector<Event> events;
    std::size_t start = 0;
    bool reported = false;  // this line's loss was already told
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') {
            if (i - start == 511 && !reported) {
                events.push_back({true, {}});
                reported = true;
            }
            continue;
        }
        std::string_view line = bytes.substr(start, i - start);
        if (!reported) {
            if (line.ends_with('\r')) line.remove_suffix(1);
            events.push_back(isValidUtf8(line) ? Event{false, std::string(line)} : Event{true, {}});
        }
        start = i + 1;
        reported = false;
    }
    return events;
}

void framed(ConsoleLineFramer& framer, std::string_view bytes, std::vector<Event>& events) {
    framer.feed(
        bytes, [&](std::string_view line) { events.push_back({false, std::string(line)}); },
        [&] { events.push_back({true, {}}); });
}

std::vector<std::string> linesOf(const std::vector<Event>& events) {
    std::vector<std::string> lines;
    for (const Event& event : events)
        if (!event.lost) lines.push_back(event.line);
    return lines;
}

std::unique_ptr<testing::PtyBridge> bridge;
std::unique_ptr<BridgeSerialPort> port;

void cleanUp() {
    port.reset();
    bridge.reset();
}

// The bytes through the port, then an LF and an end mark of our own: the pseudo-terminal
// hands bytes on asynchronously, so the port is read until the mark arrives.
std::vector<std::string> throughPort(std::string_view bytes) {
    // Numbered, so that no input can forge it.
    static std::uint64_t inputs = 0;
    const std::string mark = "end of fuzz input " + std::to_string(++inputs);
    std::vector<std::string> lines;
    struct Collector : ConsoleReader {
        std::vector<std::string>& lines;
        explicit Collector(std::vector<std::string>& into) : lines(into) {}
        void received(std::string_view) override {}
        void line(std::string_view line) override { lines.emplace_back(line); }
        void lost(bool) override {}
    } collector(lines);
    const auto readSome = [&] {
        require(port->read(collector, 64) == ConsolePort::Standing::open, "the console stays open while it is written to");
    };
    for (std::string_view rest = bytes; !rest.empty();) {
        const std::string_view piece = rest.substr(0, 512);
        bridge->write(piece);
        readSome();
        rest.remove_prefix(piece.size());
    }
    bridge->write("\n" + mark + "\n");
    for (int wait = 0; lines.empty() || lines.back() != mark; ++wait) {
        require(wait < 500, "the port receives what was written to the console");
        pollfd entry{port->fd(), POLLIN, 0};
        ::poll(&entry, 1, 10);
        readSome();
    }
    lines.pop_back();
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    bridge = std::make_unique<testing::PtyBridge>();
    port = std::make_unique<BridgeSerialPort>(bridge->path());
    std::atexit(cleanUp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<Event> expected = eventsPlainly(bytes);

    ConsoleLineFramer whole;
    std::vector<Event> atOnce;
    framed(whole, bytes, atOnce);
    require(atOnce == expected, "the framer gives the lines and losses of the console framing, in order", shown(bytes));
    const std::size_t lastEnd = bytes.rfind('\n');
    const std::string_view tail = lastEnd == std::string_view::npos ? bytes : bytes.substr(lastEnd + 1);
    require(whole.partial() == (tail.size() > 511 ? std::string_view() : tail),
            "the partial line is the unfinished line, dropped once overlong", shown(bytes));

    // The same bytes in chunks whose sizes the bytes themselves choose.
    ConsoleLineFramer pieces;
    std::vector<Event> chunked;
    for (std::string_view rest = bytes; !rest.empty();) {
        const std::size_t take = std::min<std::size_t>(rest.size(), 1 + static_cast<unsigned char>(rest[0]) * 3);
        framed(pieces, rest.substr(0, take), chunked);
        rest.remove_prefix(take);
    }
    require(chunked == expected, "the framing does not depend on how the bytes are split", shown(bytes));

    // The port's reading ends with an LF of its own, which may complete one more line.
    require(throughPort(bytes) == linesOf(eventsPlainly(std::string(bytes) + "\n")),
            "the serial port returns the lines the framer gives", shown(bytes));
    return 0;
}
