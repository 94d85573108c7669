#include "CorvaneInput/bridge/ConsoleRecord.h"

#include "CorvaneInput/base/Hex.h"
#include "CorvaneInput/base/Utf8.h"

#include <charconv>

namespace corvane::record {

namespace {

std::string_view directionText(Direction direction) {
    switch (direction) {
    case Direction::received: return "<";
    case Direction::receivedPartial: return "<~";
    case Direction::sent: return ">";
    case Direction::event: return "@";
    }
    return "@";
}

} // namespace

std::string escape(std::string_view bytes) {
    // Bytes above 0x7F stay as they are only where they spell UTF-8.
    const bool text = isValidUtf8(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && !text)) {
            out += "\\x";
            out += hexText({&byte, 1});
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 >= text.size()) return std::nullopt;
        const char kind = text[++i];
        if (kind == '\\') {
            out += '\\';
        } else if (kind == 'r') {
            out += '\r';
        } else if (kind == 'x') {
            const auto byte = hexBytes(text.substr(i + 1, 2));
            if (!byte || byte->size() != 1) return std::nullopt;
            out += static_cast<char>(byte->front());
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::string format(const Event& event) {
    std::string out = std::to_string(event.time);
    out += ' ';
    out += directionText(event.direction);
    out += ' ';
    out += escape(event.text);
    out += '\n';
    return out;
}

std::string closeEvent(std::string_view reason) {
    return reason.empty() ? std::string("close") : "close: " + std::string(reason);
}

std::optional<std::string_view> closeReason(std::string_view text) {
    if (text == "close") return std::string_view();
    if (text.starts_with("close: ")) return text.substr(7);
    return std::nullopt;
}

std::optional<Event> parse(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return std::nullopt;
    Event event;
    const char* end = line.data() + line.size();
    auto [afterTime, error] = std::from_chars(line.data(), end, event.time);
    if (error != std::errc() || afterTime == end || *afterTime != ' ')
        throw ConsoleRecordError("no time in microseconds at the start");
    std::string_view rest(afterTime + 1, static_cast<std::size_t>(end - afterTime - 1));
    const std::size_t space = rest.find(' ');
    const std::string_view direction = rest.substr(0, space);
    if (direction == "<") event.direction = Direction::received;
    else if (direction == "<~") event.direction = Direction::receivedPartial;
    else if (direction == ">") event.direction = Direction::sent;
    else if (direction == "@") event.direction = Direction::event;
    else throw ConsoleRecordError("direction is none of <, <~, > and @");
    auto text = unescape(space == std::string_view::npos ? std::string_view() : rest.substr(space + 1));
    if (!text) throw ConsoleRecordError("unknown escape in the text");
    event.text = std::move(*text);
    return event;
}

} // namespace corvane::record
