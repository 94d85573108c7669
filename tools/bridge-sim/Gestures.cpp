/*
 * Builds the scripts the simulated firmware plays: timed reports for a trackpad or mouse, each
 * script closed by a release or read from a text trace. makeGesture() looks up a maker by name,
 * which feeds payload bytes to a Builder that adds timing and counts frames; the result is checked
 * before it is handed out. Traces skip that check and may hold broken reports. The payload
 * functions at namespace level fix the byte layout and also serve callers outside the gestures.
 */
#include "Gestures.h"

#include "Records.h"
#include "StreamLine.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

namespace corvane::bridgesim {

namespace {

constexpr double trackpadRate = 110;  // a Magic Trackpad reports at 90 to 125 Hz
constexpr double mouseRate = 90;      // a Magic Mouse at 60 to 125 Hz
constexpr std::uint64_t maxTraceDelay = 3600000000;  // µs

// Low byte first: 0x1234 is stored as 34 12.
void putU16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The subtraction is done in int, so a falling range works: from 50000 to 15000 at t = 0.5 gives
// 32500.
std::uint16_t lerp(std::uint16_t from, std::uint16_t to, double t) {
    return static_cast<std::uint16_t>(std::lround(from + (to - from) * t));
}

// Rounds before limiting, so 40000 becomes 32767 and does not wrap to a negative number.
std::int16_t clamp16(double value) {
    return static_cast<std::int16_t>(std::clamp<long>(std::lround(value), -32768, 32767));
}

// Collects the steps of one gesture at a fixed report interval.
class Builder {
public:
    Builder(std::string name, std::uint8_t kind, double rate) : kind_(kind) {
        script_.name = std::move(name);
        // Whole microseconds between reports: 110 Hz gives 9091 and 90 Hz gives 11111.
        interval_ = static_cast<std::uint64_t>(std::llround(1e6 / rate));
    }

    void report(std::vector<std::uint8_t> bytes) {
        Step step;
        // The first report has no delay of its own; the firmware decides when a gesture begins.
        step.delay = script_.steps.empty() ? 0 : interval_;
        step.kind = kind_;
        step.id = kind_ == trackpadKind ? trackpadReportId : mouseReportId;
        step.bytes = std::move(bytes);
        script_.steps.push_back(std::move(step));
        // Callers read frame() while building the payload, before this runs, so the first report
        // carries 0 and each later one is one higher.
        ++frame_;
    }

    std::uint16_t frame() const { return frame_; }

    // The release follows the last report at once: the device has let go.
    Script finish() {
        Step step;
        // A quarter of the interval, 2272 µs at 110 Hz.
        step.delay = interval_ / 4;
        step.kind = kind_;
        step.release = true;
        script_.steps.push_back(std::move(step));
        // Moves the script out, so a Builder is used up after this call.
        return std::move(script_);
    }

private:
    Script script_;
    std::uint8_t kind_;
    std::uint64_t interval_ = 0;
    std::uint16_t frame_ = 0;
};

// Two is the least that works, because glide() and mouseSwipe() divide by the count less one. At
// 110 Hz, half a second gives 55.
int steps(double rate, double duration) { return std::max(2, static_cast<int>(std::lround(rate * duration))); }

std::vector<std::uint8_t> trackpad(const Builder& b, bool button, std::initializer_list<TrackpadContact> contacts) {
    return trackpadPayload(button, b.frame(), std::span(contacts.begin(), contacts.size()));
}

// Fingers touch down together, travel by (dx, dy) across the surface, and lift together.
Script glide(const char* name, double rate, double duration, std::vector<TrackpadContact> fingers, int dx, int dy) {
    Builder b(name, trackpadKind, rate);
    const int n = steps(rate, duration);
    b.report(trackpad(b, false, {}));
    // Positions are worked out from this copy, not from the previous report, so rounding errors do
    // not add up.
    const auto start = fingers;
    for (int i = 0; i < n; ++i) {
        // Runs from exactly 0 to exactly 1, so the last touching report lies at the full distance.
        const double t = static_cast<double>(i) / (n - 1);
        for (std::size_t f = 0; f < fingers.size(); ++f) {
            fingers[f].x = static_cast<std::int16_t>(std::lround(start[f].x + dx * t));
            fingers[f].y = static_cast<std::int16_t>(std::lround(start[f].y + dy * t));
            fingers[f].touching = true;
            // The phase is 1 in the first touching report, 2 while the fingers travel and 3 in the
            // report that lifts them.
            fingers[f].phase = i == 0 ? 1 : 2;
        }
        b.report(trackpadPayload(false, b.frame(), fingers));
    }
    for (auto& finger : fingers) {
        finger.touching = false;
        finger.phase = 3;
    }
    // The lifted fingers are reported once more at their last position, then an empty report shows
    // that nothing is left on the surface.
    b.report(trackpadPayload(false, b.frame(), fingers));
    b.report(trackpad(b, false, {}));
    return b.finish();
}

Script finger(double rate, double duration) {
    return glide("finger", rate, duration, {{.x = -1500, .y = -600, .id = 1}}, 600, 300);
}

Script scroll(double rate, double duration) {
    // Two fingers 800 units apart both go from y = 900 to y = -300, keeping their distance.
    return glide("scroll", rate, duration, {{.x = -400, .y = 900, .id = 2}, {.x = 400, .y = 900, .id = 3}}, 0,
                 -1200);
}

// A finger rests, presses the surface down for the middle third, and lifts.
Script click(double rate, double duration) {
    Builder b("click", trackpadKind, rate);
    // Three reports at least, so that the middle third is never empty: n = 3 presses at i = 1, and
    // n = 10 presses at i = 3, 4 and 5.
    const int n = std::max(3, steps(rate, duration));
    b.report(trackpad(b, false, {}));
    TrackpadContact c{.x = 0, .y = 0, .id = 4, .touching = true, .phase = 1};
    for (int i = 0; i < n; ++i) {
        c.phase = i == 0 ? 1 : 2;
        const bool pressed = i >= n / 3 && i < 2 * n / 3;
        b.report(trackpad(b, pressed, {c}));
    }
    // The button is already up by now, as the last third of the reports is sent unpressed.
    c.touching = false;
    c.phase = 3;
    b.report(trackpad(b, false, {c}));
    b.report(trackpad(b, false, {}));
    return b.finish();
}

// The mouse goes once round a circle.
Script mouse(double rate, double duration) {
    Builder b("mouse", mouseKind, rate);
    const int n = steps(rate, duration);
    const double pi = std::acos(-1.0);
    const double radius = 400;  // counts
    // A report without movement or buttons opens the gesture, as makeGesture() insists that
    // nothing is held at the start.
    b.report(mousePayload(0, 0, 0));
    double x = radius, y = 0;
    for (int i = 1; i <= n; ++i) {
        // The last angle is a full turn, which brings the pointer back to where it began.
        const double angle = 2 * pi * i / n;
        const double nx = radius * std::cos(angle), ny = radius * std::sin(angle);
        const auto dx = clamp16(nx - x), dy = clamp16(ny - y);
        // Tracks the whole counts actually sent, not the ideal point, so the next difference makes
        // up for this rounding. With n = 4 the first movement is -400, 400.
        x += dx;
        y += dy;
        b.report(mousePayload(0, dx, dy));
    }
    b.report(mousePayload(0, 0, 0));
    return b.finish();
}

Script mouseClick(double rate, double duration) {
    Builder b("mouse-click", mouseKind, rate);
    const int n = std::max(3, steps(rate, duration));
    b.report(mousePayload(0, 0, 0));
    for (int i = 0; i < n; ++i) {
        const bool pressed = i >= n / 3 && i < 2 * n / 3;
        // Pressed during the middle third, by the same rule as click(), with no movement
        // throughout.
        b.report(mousePayload(pressed ? 0x01 : 0x00, 0, 0));
    }
    b.report(mousePayload(0, 0, 0));
    return b.finish();
}

// One finger swipes up the mouse's touch surface while the mouse stays put.
Script mouseSwipe(double rate, double duration) {
    Builder b("mouse-swipe", mouseKind, rate);
    const int n = steps(rate, duration);
    auto touch = [&](std::initializer_list<MouseContact> contacts) {
        return mouseTouchPayload(0, 0, 0, b.frame(), std::span(contacts.begin(), contacts.size()));
    };
    b.report(touch({}));
    MouseContact c{.x = 30000, .y = 0, .id = 5, .touching = true};
    for (int i = 0; i < n; ++i) {
        // Falls evenly from 50000 to 15000 while x stays at 30000, so the movement is purely
        // vertical.
        c.y = lerp(50000, 15000, static_cast<double>(i) / (n - 1));
        b.report(touch({c}));
    }
    // The contact is listed once more as lifted before the empty report.
    c.touching = false;
    b.report(touch({c}));
    b.report(touch({}));
    return b.finish();
}

using Maker = std::function<Script(double, double)>;

// The table is built on first use. The number beside each maker is the rate makeGesture() falls
// back on.
const std::map<std::string, std::pair<Maker, double>>& makers() {
    static const std::map<std::string, std::pair<Maker, double>> table = {
        {"finger", {finger, trackpadRate}},      {"scroll", {scroll, trackpadRate}},
        {"click", {click, trackpadRate}},        {"mouse", {mouse, mouseRate}},
        {"mouse-click", {mouseClick, mouseRate}}, {"mouse-swipe", {mouseSwipe, mouseRate}},
    };
    return table;
}

std::optional<std::uint8_t> parseKind(const std::string& word) {
    if (word == "2" || word == "trackpad") return trackpadKind;
    if (word == "3" || word == "mouse") return mouseKind;
    return std::nullopt;
}

} // namespace

// Three bytes of header, then nine for each contact: an empty report has 3 bytes, one finger makes
// 12 and two make 21. Coordinates keep their low 13 bits, so they must lie between -4096 and 4095;
// x = -1500 is stored as 0x1a24.
std::vector<std::uint8_t> trackpadPayload(bool button, std::uint16_t frame, std::span<const TrackpadContact> contacts) {
    std::vector<std::uint8_t> bytes;
    bytes.push_back(button ? 0x01 : 0x00);
    putU16(bytes, frame);
    for (const auto& c : contacts) {
        // x and y, 13 bits each and signed, packed into one little-endian word.
        // The top two bits are the contact's state, 10 while it touches, as the device sends it.
        const std::uint32_t position = (static_cast<std::uint32_t>(c.x) & 0x1fff) |
                                       (static_cast<std::uint32_t>(c.y) & 0x1fff) << 13 |
                                       (c.touching ? 0x80000000u : 0);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(position >> shift));
        // Major and minor axis, pressure, orientation: all zero once the finger is up.
        bytes.push_back(c.touching ? 0x30 : 0);
        bytes.push_back(c.touching ? 0x28 : 0);
        bytes.push_back(c.touching ? (button ? 0x60 : 0x20) : 0);
        bytes.push_back(c.touching ? 0x40 : 0);
        // Phase in the high half, identifier in the low half: phase 2 of finger 1 gives 0x21.
        // Identifiers above 15 would lose their upper bits.
        bytes.push_back(static_cast<std::uint8_t>((c.phase & 0x0f) << 4 | (c.id & 0x0f)));
    }
    return bytes;
}

// Seven bytes: two button bits, both movements, and two zero bytes that mouseTouchPayload()
// replaces.
std::vector<std::uint8_t> mousePayload(std::uint8_t buttons, std::int16_t dx, std::int16_t dy) {
    std::vector<std::uint8_t> bytes;
    bytes.push_back(buttons & 0x03);
    putU16(bytes, static_cast<std::uint16_t>(dx));
    putU16(bytes, static_cast<std::uint16_t>(dy));
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

std::vector<std::uint8_t> mouseTouchPayload(std::uint8_t buttons, std::int16_t dx, std::int16_t dy,
                                            std::uint16_t frame, std::span<const MouseContact> contacts) {
    auto bytes = mousePayload(buttons, dx, dy);
    // Cuts off the two zero bytes so that the frame number takes their place; the header is then
    // padded to 13 bytes. Each contact adds eight, so one finger makes 21.
    bytes.resize(5);
    putU16(bytes, frame);
    bytes.resize(13, 0);
    for (const auto& c : contacts) {
        putU16(bytes, c.x);
        putU16(bytes, c.y);
        bytes.push_back(c.touching ? 0x18 : 0);  // contact size
        // The identifier's low two bits ride on top of the pressure, its high two bits in byte 6.
        bytes.push_back(static_cast<std::uint8_t>((c.id & 0x03) << 6 | (c.touching ? 0x20 : 0)));
        // Identifier 5 is split into 1 and 1: the byte before becomes 0x60 while touching, and
        // this one 0x01.
        bytes.push_back(static_cast<std::uint8_t>((c.id >> 2) & 0x03));
        bytes.push_back(c.touching ? 0x40 : 0x00);
    }
    return bytes;
}

const std::vector<std::string>& gestureNames() {
    // Kept by hand beside the table in makers(), and the two must agree: a name missing there
    // makes makeGesture() throw.
    static const std::vector<std::string> names = {"finger", "scroll", "click", "mouse", "mouse-click", "mouse-swipe"};
    return names;
}

Script makeGesture(const std::string& name, double rate, double duration) {
    const auto found = makers().find(name);
    if (found == makers().end()) throw std::invalid_argument("unknown gesture \"" + name + "\"");
    // A rate of zero or less selects the gesture's own default.
    Script script = found->second.first(rate > 0 ? rate : found->second.second, duration);
    // The helper refuses a broken report and arms a device only on a report holding nothing;
    // a gesture that breaks either rule is a bug here, not a fault to inject.
    bool first = true, held = false;
    for (const auto& step : script.steps) {
        // A release has neither a report ID nor a payload to check.
        if (step.release) continue;
        if (auto problem = reportProblem(step.kind, step.id, step.bytes, &held))
            throw std::logic_error("gesture " + name + ": " + *problem);
        if (first && held) throw std::logic_error("gesture " + name + " starts with something held");
        first = false;
    }
    // After the loop the flag reflects the last report, so a gesture must let go before its
    // release.
    if (held) throw std::logic_error("gesture " + name + " ends with something held");
    return script;
}

// Each line gives one step, such as "9091 trackpad release". Blank lines and comments yield no
// step but still count, so the number in an error matches the text.
Script parseTrace(const std::string& name, const std::string& text) {
    Script script;
    script.name = name;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        if (words.empty()) continue;
        // Throws every time, so the code after each check may rely on it, as the dereference of
        // kind does.
        auto fail = [&](const std::string& why) {
            throw std::runtime_error(name + ":" + std::to_string(number) + ": " + why);
        };
        Step step;
        char* end = nullptr;
        // strtoull accepts a minus sign and wraps the value, hence the separate test for one. A
        // number too large comes back as the maximum and fails the limit of an hour; "12x" fails
        // because the parse stops at the x.
        step.delay = std::strtoull(words[0].c_str(), &end, 10);
        if (words[0][0] == '-' || *end != '\0' || step.delay > maxTraceDelay)
            fail("the delay must be whole microseconds, at most an hour");
        if (words.size() < 3) fail("expected \"DELAY KIND ID HEX\" or \"DELAY KIND release\"");
        auto kind = parseKind(words[1]);
        if (!kind) fail("the kind must be 2, 3, trackpad or mouse");
        step.kind = *kind;
        if (words.size() == 3 && words[2] == "release") {
            step.release = true;
        } else {
            if (words.size() != 4) fail("expected \"DELAY KIND ID HEX\"");
            // Base 0 accepts decimal and hexadecimal, so 49 and 0x31 are the same ID.
            const unsigned long id = std::strtoul(words[2].c_str(), &end, 0);
            if (*end != '\0' || id > 255) fail("the report ID must be a number from 0 to 255");
            auto bytes = hexBytes(words[3]);
            if (!bytes || bytes->empty()) fail("the payload must be an even number of hex digits");
            step.id = static_cast<std::uint8_t>(id);
            // The bytes are not checked as a report here; the firmware chooses how to send a
            // broken one when it plays the step.
            step.bytes = std::move(*bytes);
        }
        script.steps.push_back(std::move(step));
    }
    // The firmware reads the first step of a script without looking, so an empty one must not get
    // through.
    if (script.steps.empty()) throw std::runtime_error(name + ": the trace holds no steps");
    return script;
}

Script loadTrace(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read trace " + path);
    std::stringstream text;
    text << file.rdbuf();
    // The path serves as the script's name, so errors read as path, line number and reason.
    return parseTrace(path, text.str());
}

} // namespace corvane::bridgesim
