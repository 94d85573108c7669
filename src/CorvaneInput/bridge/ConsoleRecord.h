#pragma once
// The text form of a console recording: one event a line, so that a recording can be read,
// searched and cut by hand.
//
//   # comment (the header says what wrote it, and when)
//   TIME DIR TEXT
//
// TIME is in microseconds since the recording began. DIR is "<" for a line read from the
// console (its LF not shown), "<~" for bytes read without an LF yet (the line goes on in the
// next event), ">" for a line written to the console, and "@" for the helper's own events
// ("open PATH", "close", or "close: " and the error or notice that ended the run). TEXT is the bytes with "\\" for a backslash, "\r" for CR and "\xNN"
// for any other control byte, for DEL, and for every byte of a line that is not UTF-8.
#include "CorvaneInput/base/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::record {

constexpr std::string_view formatLine = "# corvane console recording 1";
// A header line of a recording the service made: its runs polled the links and kept them out of
// their output, and an analysis runs them the same way.
constexpr std::string_view serviceLine = "# made by the service";

enum class Direction : std::uint8_t { received, receivedPartial, sent, event };

// A recording's line that cannot be read, with the reason.
class ConsoleRecordError : public Error {
public:
    using Error::Error;
};

struct Event {
    std::uint64_t time = 0;
    Direction direction = Direction::event;
    std::string text;  // unescaped
};

// TEXT for the bytes.
std::string escape(std::string_view bytes);
// The bytes of TEXT; nothing when it holds an escape it does not know.
std::optional<std::string> unescape(std::string_view text);
// "TIME DIR TEXT" and LF.
std::string format(const Event& event);
// The text of the event that ends a run, with `reason` when there is one.
std::string closeEvent(std::string_view reason);
// Why a run ended, for the text of an event that ends one (empty when it does not say); nothing
// for any other event.
std::optional<std::string_view> closeReason(std::string_view text);
// One line of a recording (without its LF). Nothing for comments and blank lines; throws
// ConsoleRecordError for anything else it cannot read.
std::optional<Event> parse(std::string_view line);

} // namespace corvane::record
