#include "Replay.h"

#include "Firmware.h"
#include "StreamLine.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>

namespace corvane::bridgesim {

namespace {

template <typename T>
std::optional<T> number(const std::string& text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bool isInputCommand(const std::string& command) { return command.starts_with("input "); }

// Whether a bridge time can be compared as a signed count, as every clock here is.
bool comparable(std::uint64_t time) { return time <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()); }

// A report this far (µs) ahead of the clock its ready records read is a wild time.
constexpr std::int64_t wildAhead = 60'000'000;

template <typename T>
void remember(std::deque<T>& recent, T value, std::size_t limit) {
    recent.push_back(std::move(value));
    if (recent.size() > limit) recent.pop_front();
}

} // namespace

Replay::Summary Replay::check(const std::string& path, const Stopping& stopping) {
    RecordingReader reader(path, stopping);
    Summary summary;
    while (auto event = reader.next()) {
        if (reader.cut()) ++summary.cutLines;
        if (event->direction == record::Direction::sent && !summary.firstCommand) summary.firstCommand = event->time;
    }
    summary.stopped = reader.stopped();
    return summary;
}

Replay::Replay(const std::string& path, const Summary& summary, Firmware& firmware, Queue queue, Log log,
               Stopping stopping)
    : firmware_(firmware), queue_(std::move(queue)), log_(std::move(log)), playback_(path, stopping),
      commands_(path, stopping) {
    // Lines the bridge sent before the helper said anything play from its first command.
    segmentStart_ = summary.firstCommand.value_or(0);
}

std::optional<record::Event> Replay::read(RecordingReader& reader) {
    try {
        return reader.next();
    } catch (const std::runtime_error& error) {
        // The file was readable at the start; whatever changed since ends the replay here.
        log_(std::string("replay: ") + error.what());
        return std::nullopt;
    }
}

bool Replay::fillHead() {
    while (!head_ && !ended_) {
        auto event = read(playback_);
        if (!event) {
            ended_ = true;
            break;
        }
        if (event->direction == record::Direction::sent) {
            auto token = inputOnToken(event->text);
            if (token && std::find(recordedTokens_.begin(), recordedTokens_.end(), *token) == recordedTokens_.end()) {
                remember(recordedTokens_, *token, tokenMemory);
                // Streams the recorded helper gave up before the bridge sent anything on them
                // still use up one request each.
                boundary_ = Boundary{boundary_ ? boundary_->count + 1 : 1, *token, event->time};
            }
            continue;
        }
        if (event->direction == record::Direction::event) continue;
        headCut_ = playback_.cut();
        head_ = std::move(event);
    }
    if (head_ && boundary_) {
        const std::size_t needed = std::min(boundary_->count, tokenMemory);
        if (requests_.size() < needed) return false;
        for (std::size_t i = 1; i < needed; ++i) requests_.pop_front();
        remember(tokens_, std::make_pair(boundary_->token, requests_.front().token), tokenMemory);
        anchor_ = requests_.front().at;
        requests_.pop_front();
        segmentStart_ = boundary_->time;
        boundary_.reset();
    }
    return head_.has_value();
}

std::optional<std::uint64_t> Replay::due() const {
    if (!head_ || boundary_ || !anchor_) return std::nullopt;
    return *anchor_ + (head_->time > segmentStart_ ? head_->time - segmentStart_ : 0);
}

void Replay::command(const std::string& line, std::uint64_t now) {
    if (finished_) {
        firmware_.command(line, now);
        return;
    }
    // Until the first new stream, the timeline runs from the helper's first command.
    if (!anchor_) anchor_ = now;
    if (auto token = inputOnToken(line)) {
        todayToken_ = *token;
        if (std::find(requested_.begin(), requested_.end(), *token) == requested_.end()) {
            remember(requested_, *token, tokenMemory);
            if (requests_.size() < tokenMemory) requests_.push_back({*token, now});
        }
        return;
    }
    if (isInputCommand(line)) {
        if (line == "input off " + std::to_string(todayToken_.value_or(0))) todayToken_.reset();
        return;
    }
    // The recording holds the answer to a command it also holds; any other is the simulator's.
    if (const std::string* recorded = nextRecordedCommand(); recorded && *recorded == line) {
        recordedCommand_.reset();
        return;
    }
    firmware_.command(line, now);
}

const std::string* Replay::nextRecordedCommand() {
    while (!recordedCommand_ && !commandsDone_) {
        auto event = read(commands_);
        if (!event) {
            commandsDone_ = true;
        } else if (event->direction == record::Direction::sent && !commands_.cut() && !isInputCommand(event->text)) {
            // A cut one was longer than a console line, which no helper sends.
            recordedCommand_ = std::move(event->text);
        }
    }
    return recordedCommand_ ? &*recordedCommand_ : nullptr;
}

std::string Replay::rewrite(const std::string& line, std::int64_t clockShift) const {
    if (!line.starts_with("EVT input")) return line;
    const auto views = spaceFields(line);
    std::vector<std::string> parts(views.begin(), views.end());
    if (parts.size() < 4) return line;
    if (auto token = number<std::uint32_t>(parts[3])) {
        auto mapped = std::find_if(tokens_.rbegin(), tokens_.rend(), [&](const auto& pair) { return pair.first == *token; });
        if (mapped != tokens_.rend()) parts[3] = std::to_string(mapped->second);
    }
    const std::size_t timeField = parts[1] == "input.ready" ? 4 : (parts[1] == "input" || parts[1] == "input.release") ? 5 : 0;
    if (timeField != 0 && timeField < parts.size()) {
        // A time the shift would carry out of a clock's range (a bridge's wild time, past 2^63
        // or about to be) is sent as recorded: that is the fault the recording holds.
        if (auto time = number<std::uint64_t>(parts[timeField]); time && comparable(*time)) {
            const __int128 moved = static_cast<__int128>(*time) + clockShift;
            if (moved >= 0 && moved <= std::numeric_limits<std::int64_t>::max())
                parts[timeField] = std::to_string(static_cast<std::uint64_t>(moved));
        }
    }
    std::string out = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) out += ' ' + parts[i];
    return out;
}

void Replay::send(std::uint64_t now) {
    const std::uint64_t when = *due();
    // A line sent late (this process was not scheduled in time) delays the rest of its stream
    // and moves the bridge clock with it, so the spacing of the lines and the lateness the
    // helper sees stay the recording's.
    *anchor_ += now - when;
    const auto shift = static_cast<std::int64_t>(*anchor_) - static_cast<std::int64_t>(segmentStart_);
    std::string bytes = std::move(head_->text);
    const bool whole = head_->direction == record::Direction::received;
    head_.reset();
    // A cut line is only the start of one too long for the console: sent as it is, it is
    // dropped as too long just the same.
    if (whole && !headCut_) {
        bytes = rewrite(bytes, shift);
        noteStream(bytes, now);
    }
    if (whole) bytes += '\n';
    if (!queue_(bytes)) log_("replay: the console dropped a line");
}

void Replay::noteStream(const std::string& line, std::uint64_t now) {
    if (tokens_.empty()) return;
    const auto record = readStreamLine(line);
    // Only the stream the replay is on can be carried on.
    if (!record || record->token != tokens_.back().second) return;
    if (!stream_ || stream_->token != record->token) stream_ = StreamState{record->token};
    using Case = StreamLine::Type;
    switch (record->type) {
    case Case::ready: stream_->sequence = record->sequence; break;
    case Case::report:
    case Case::release: stream_->sequence = record->sequence + 1; break;
    case Case::closed: stream_->closed = true; return;
    }
    // A wild time (past 2^63, or far ahead of the clock) is no reading of the bridge's clock,
    // which goes on from the times before it.
    if (!comparable(record->time) || !comparable(now)) return;
    const std::int64_t offset = static_cast<std::int64_t>(record->time) - static_cast<std::int64_t>(now);
    if (record->type == Case::ready) {
        // The firmware sends a ready record on its own timer, so its clock reads best there.
        stream_->clockOffset = offset;
        stream_->clockFromReady = true;
    } else if (!stream_->clockFromReady) {
        stream_->clockOffset = offset;
    } else if (static_cast<__int128>(offset) - stream_->clockOffset > wildAhead) {
        return;
    }
    stream_->latest = std::max(stream_->latest, record->time);
}

void Replay::finish(std::uint64_t now) {
    finished_ = true;
    if (hungUp_ || !todayToken_) return;
    if (stream_ && stream_->token == *todayToken_) {
        // A report may carry a later time than the last ready record's clock reads now (it was
        // stamped ahead of its send); the bridge's clock never goes back.
        const auto resumed = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + stream_->clockOffset);
        if (!stream_->closed)
            firmware_.resumeStream(stream_->token, stream_->sequence, std::max(resumed, stream_->latest + 1), now);
    } else {
        // A stream the recording never got to: the idle bridge starts it as asked.
        firmware_.command("input on " + std::to_string(*todayToken_), now);
    }
}

void Replay::advance(std::uint64_t now) {
    firmware_.advance(now);
    if (finished_) return;
    // Ends with the next line read, so that nextDeadline knows when it is due.
    for (int sent = 0; !hungUp_ && fillHead(); ++sent) {
        auto when = due();
        if (!when || *when > now || sent == burstLimit) break;
        send(now);
    }
    if (hungUp_ || (ended_ && !head_)) finish(now);
}

std::uint64_t Replay::nextDeadline() const {
    std::uint64_t next = firmware_.nextDeadline();
    if (!finished_)
        if (auto when = due()) next = std::min(next, *when);
    return next;
}

void Replay::disconnected() {
    firmware_.disconnected();
    todayToken_.reset();
    if (anchor_) hungUp_ = true;
}

} // namespace corvane::bridgesim
