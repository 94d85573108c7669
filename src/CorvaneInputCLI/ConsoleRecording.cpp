/*
 * Turns console traffic into timed text records and appends them to one file. The constructor
 * creates the file and writes its header; `opened` must then come before the other calls, since it
 * sets the time origin that they subtract. Incoming bytes are gathered into lines across calls,
 * outgoing text is split into lines, and both go through `write`, which keeps the byte count and
 * the limit. A negative `fd_` marks a recording that has stopped, and later calls then write
 * nothing.
 */
#include "CorvaneInputCLI/ConsoleRecording.h"

#include "CorvaneInput/ConsoleRecord.h"
#include "CorvaneInputCLI/Process.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace corvane {

namespace {

// Bytes without an LF are written out once there are this many, so a bridge that never ends
// its line cannot grow the buffer.
constexpr std::size_t partialLimit = 4096;

std::string utcNow() {
    std::time_t seconds = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

} // namespace

ConsoleRecording::ConsoleRecording(const std::string& path, std::uint64_t limit) : path_(path), limit_(limit) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw RuntimeError("Cannot write the recording " + path + ": " + std::strerror(errno));
    // The header is written at once, so a file that takes nothing fails here, before any run.
    const std::string header = std::string(record::formatLine) + "\n# started " + utcNow() +
                               "; TIME DIR TEXT: TIME in microseconds since the start, < read from the console, > "
                               "written to it, @ the helper's own events\n";
    // A short write succeeds without setting errno, so a value still 0 afterwards is reported as a
    // full disk.
    errno = 0;
    if (::write(fd_, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
        const int error = errno != 0 ? errno : ENOSPC;
        ::close(fd_);
        // The destructor does not run when the constructor throws, so the descriptor is closed
        // here.
        fd_ = -1;
        throw RuntimeError("Cannot write the recording " + path + ": " + std::strerror(error));
    }
    written_ = header.size();
}

ConsoleRecording::~ConsoleRecording() {
    if (fd_ >= 0) ::close(fd_);
}

void ConsoleRecording::opened(std::string_view console, std::uint64_t now) {
    // Only the first console sets the origin; later ones continue the same timeline, so times do
    // not restart at 0.
    if (!started_) {
        started_ = true;
        start_ = now;
    }
    partial_.clear();
    event(now, record::Direction::event, std::string("open ") + std::string(console));
}

void ConsoleRecording::received(std::string_view bytes, std::uint64_t now) {
    if (fd_ < 0) return;
    std::string batch;
    // With "ab" kept from the last call, "c\nde" yields one record "abc" and keeps "de" for the
    // next.
    for (std::size_t end; !bytes.empty(); bytes.remove_prefix(end + 1)) {
        end = bytes.find('\n');
        if (end == std::string_view::npos) {
            partial_ += bytes;
            break;
        }
        partial_ += bytes.substr(0, end);
        batch += record::format({now - start_, record::Direction::received, partial_});
        partial_.clear();
    }
    // Tested only after the loop, so a long line whose LF has already arrived stays one record.
    if (partial_.size() >= partialLimit) {
        batch += record::format({now - start_, record::Direction::receivedPartial, partial_});
        partial_.clear();
    }
    if (!batch.empty()) write(batch);
}

void ConsoleRecording::sent(std::string_view text, std::uint64_t now) {
    if (fd_ < 0) return;
    std::string batch;
    // Text without an LF still gives one record, and "a\nb" gives two; at the last piece `end` is
    // npos, so substr takes the rest.
    for (std::size_t end; ; text.remove_prefix(end + 1)) {
        end = text.find('\n');
        batch += record::format({now - start_, record::Direction::sent, std::string(text.substr(0, end))});
        if (end == std::string_view::npos) break;
    }
    write(batch);
}

void ConsoleRecording::closed(std::uint64_t now) {
    // An unfinished line is written before the close event, or its bytes would be lost.
    if (!partial_.empty()) event(now, record::Direction::receivedPartial, partial_);
    partial_.clear();
    event(now, record::Direction::event, "close");
}

void ConsoleRecording::event(std::uint64_t now, record::Direction direction, std::string_view text) {
    if (fd_ < 0) return;
    write(record::format({now - start_, direction, std::string(text)}));
}

void ConsoleRecording::write(const std::string& bytes) {
    if (fd_ < 0) return;
    // The batch is written whole or not at all: at limit 100 with 90 written, 10 bytes fit and 11
    // stop the recording. The note itself goes past the limit.
    if (limit_ != 0 && written_ + bytes.size() > limit_) {
        const std::string note = "# stopped: the limit of " + std::to_string(limit_) + " bytes was reached\n";
        ::write(fd_, note.data(), note.size());
        stop("The recording " + path_ + " reached its limit of " + std::to_string(limit_) +
             " bytes and stopped; --record-limit sets another.");
        return;
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t count = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            stop("Cannot write the recording " + path_ + ": " + std::strerror(count < 0 ? errno : ENOSPC) +
                 "; recording stopped.");
            return;
        }
        done += static_cast<std::size_t>(count);
        written_ += static_cast<std::uint64_t>(count);
    }
}

void ConsoleRecording::stop(const std::string& why) {
    ::close(fd_);
    fd_ = -1;
    diagnostic("CorvaneInput: " + why, true);
}

} // namespace corvane
