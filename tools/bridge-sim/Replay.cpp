#include "Replay.h"

#include "Firmware.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <stdexcept>

namespace corvane::bridgesim {

namespace {

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> result;
    for (std::size_t start = 0;;) {
        const std::size_t space = line.find(' ', start);
        result.push_back(line.substr(start, space - start));
        if (space == std::string::npos) return result;
        start = space + 1;
    }
}

template <typename T>
std::optional<T> number(const std::string& text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bool isInputCommand(const std::string& command) { return command.starts_with("input "); }

} // namespace

std::vector<record::Event> Replay::load(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read the recording " + path);
    std::vector<record::Event> events;
    bool opened = false;
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        std::optional<record::Event> event;
        try {
            event = record::parse(line);
        } catch (const std::invalid_argument& error) {
            throw std::runtime_error(path + ":" + std::to_string(number) + ": " + error.what());
        }
        if (!event) continue;
        if (event->direction == record::Direction::event) {
            // One connection is one session of the bridge: the first is played.
            if (event->text.starts_with("open ")) {
                if (opened) break;
                opened = true;
            } else if (event->text == "close" && opened) {
                break;
            }
            continue;
        }
        events.push_back(std::move(*event));
    }
    return events;
}

Replay::Replay(std::vector<record::Event> events, Firmware& firmware, Queue queue, Log log)
    : firmware_(firmware), queue_(std::move(queue)), log_(std::move(log)) {
    for (auto& event : events) {
        switch (event.direction) {
        case record::Direction::received: received_.push_back({event.time, event.text + "\n"}); break;
        case record::Direction::receivedPartial: received_.push_back({event.time, event.text}); break;
        case record::Direction::sent:
            if (segmentStarts_.empty()) segmentStarts_.push_back(event.time);
            if (auto token = inputOnToken(event.text);
                token && std::find(recordedTokens_.begin(), recordedTokens_.end(), *token) == recordedTokens_.end()) {
                recordedTokens_.push_back(*token);
                segmentStarts_.push_back(event.time);
            }
            if (!isInputCommand(event.text)) commands_.push_back(event.text);
            break;
        case record::Direction::event: break;
        }
    }
    // Lines the bridge sent before the helper said anything play from the first command.
    if (segmentStarts_.empty()) segmentStarts_.push_back(0);
    anchors_.resize(segmentStarts_.size());
}

std::size_t Replay::segmentOf(std::uint64_t time) const {
    return static_cast<std::size_t>(std::upper_bound(segmentStarts_.begin() + 1, segmentStarts_.end(), time) -
                                    (segmentStarts_.begin() + 1));
}

std::optional<std::uint64_t> Replay::due(std::size_t index) const {
    const std::uint64_t time = received_[index].time;
    const std::size_t segment = segmentOf(time);
    if (!anchors_[segment]) return std::nullopt;
    const std::uint64_t start = segmentStarts_[segment];
    return *anchors_[segment] + (time > start ? time - start : 0);
}

void Replay::command(const std::string& line, std::uint64_t now) {
    if (!anchors_[0]) anchors_[0] = now;
    if (auto token = inputOnToken(line)) {
        if (std::find(requested_.begin(), requested_.end(), *token) == requested_.end()) {
            requested_.push_back(*token);
            const std::size_t segment = requested_.size();
            if (segment < anchors_.size()) {
                tokens_[recordedTokens_[segment - 1]] = *token;
                anchors_[segment] = now;
            }
        }
        return;
    }
    if (isInputCommand(line)) return;
    // The recording holds the answer to a command it also holds; any other is the simulator's.
    if (nextCommand_ < commands_.size() && commands_[nextCommand_] == line) {
        ++nextCommand_;
        return;
    }
    firmware_.command(line, now);
}

std::string Replay::rewrite(const std::string& line, std::int64_t clockShift) const {
    if (!line.starts_with("EVT input")) return line;
    auto parts = fields(line);
    if (parts.size() < 4) return line;
    if (auto token = number<std::uint32_t>(parts[3])) {
        if (auto mapped = tokens_.find(*token); mapped != tokens_.end()) parts[3] = std::to_string(mapped->second);
    }
    const std::size_t timeField = parts[1] == "input.ready" ? 4 : (parts[1] == "input" || parts[1] == "input.release") ? 5 : 0;
    if (timeField != 0 && timeField < parts.size()) {
        if (auto time = number<std::uint64_t>(parts[timeField])) {
            const auto moved = static_cast<std::int64_t>(*time) + clockShift;
            if (moved >= 0) parts[timeField] = std::to_string(moved);
        }
    }
    std::string out = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) out += ' ' + parts[i];
    return out;
}

void Replay::advance(std::uint64_t now) {
    firmware_.advance(now);
    while (!hungUp_ && cursor_ < received_.size()) {
        auto when = due(cursor_);
        if (!when || *when > now) break;
        const Received& line = received_[cursor_++];
        const std::size_t segment = segmentOf(line.time);
        // A line sent late (this process was not scheduled in time) delays the rest of its
        // stream and moves the bridge clock with it, so the spacing of the lines and the
        // lateness the helper sees stay the recording's.
        *anchors_[segment] += now - *when;
        const auto shift = static_cast<std::int64_t>(*anchors_[segment]) - static_cast<std::int64_t>(segmentStarts_[segment]);
        std::string bytes = line.bytes;
        if (bytes.ends_with('\n')) bytes = rewrite(bytes.substr(0, bytes.size() - 1), shift) + "\n";
        if (!queue_(bytes)) log_("replay: the console dropped a line");
    }
}

std::uint64_t Replay::nextDeadline() const {
    std::uint64_t next = firmware_.nextDeadline();
    if (!hungUp_ && cursor_ < received_.size())
        if (auto when = due(cursor_)) next = std::min(next, *when);
    return next;
}

void Replay::disconnected() {
    firmware_.disconnected();
    if (anchors_[0]) hungUp_ = true;
}

} // namespace corvane::bridgesim
