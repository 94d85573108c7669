#pragma once
// The only writer of standard output and standard error. They are shared with the shell and
// every other process writing to the same pipe or terminal, so their flags are never changed
// (siblings would get EAGAIN) and they are never waited for: a regular file or /dev/null takes
// each line at once; a socket is sent to without waiting; a terminal is written through a
// non-blocking descriptor of the helper's own, opened on it again; a pipe (or anything else)
// only once poll says it has room, a PIPE_BUF at most, which a pipe then takes without waiting.
// What a stream cannot take waits in its backlog for the loop to flush it; what does not fit
// there is dropped whole and counted. When both streams are the same file they share one
// backlog, which keeps their lines in order.
#include <chrono>
#include <string_view>

namespace corvane {

// Writes the first 510 bytes of the message and LF as one line, to standard error when
// `error` is set, else to standard output. Never waits for a stalled reader: a line that cannot
// be written now is queued, within a bound, and past that dropped whole, with one line later
// saying how many were.
void diagnostic(std::string_view message, bool error = false);

// Takes on standard output and error as they are at the start, so that lines queued for them
// reach the files they were meant for; without it that happens with the first line.
void startStandardOutput();

// Gives what is still queued for standard output and error, and every other output the loop
// flushes, up to this long to go out. Called once a mode has ended.
inline constexpr std::chrono::milliseconds standardOutputGrace{200};
void finishStandardOutput();

} // namespace corvane
