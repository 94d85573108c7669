/*
 * Streams a console recording from disk and hands out the records of its first session one at a
 * time. next pulls raw lines from readLine, has record::parse decode them, and uses the event
 * records only to find where the session ends. readLine refills a fixed buffer and leaves the
 * line, its number and whether it was cut in members that next reads.
 */
#include "RecordingReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace corvane::bridgesim {

RecordingReader::RecordingReader(const std::string& path, Stopping stopping)
    : path_(path), stopping_(std::move(stopping)), buffer_(65536) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Kept as text now, while errno is still fresh; next throws it on the first call.
    if (fd_ < 0) openError_ = "cannot read the recording " + path + ": " + std::strerror(errno);
}

RecordingReader::~RecordingReader() {
    if (fd_ >= 0) ::close(fd_);
}

// Leaves the line in line_ without its LF. False means end of file or a stop request; a last line
// without LF still counts.
bool RecordingReader::readLine() {
    line_.clear();
    lineCut_ = false;
    bool any = false;
    while (true) {
        // The stop request is looked at only before a refill, so up to 65536 buffered bytes are
        // worked through first.
        if (begin_ == end_) {
            if (stopping_ && stopping_()) {
                stopped_ = true;
                return false;
            }
            const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error("cannot read the recording " + path_ + ": " + std::strerror(errno));
            if (n == 0) {
                if (any) ++number_;
                return any;
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        any = true;
        const char* start = buffer_.data() + begin_;
        const auto* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        const std::size_t length = lf ? static_cast<std::size_t>(lf - start) : end_ - begin_;
        // Bytes past rawLimit are dropped but still consumed up to the LF, so memory stays bounded
        // and the next line starts in the right place.
        const std::size_t room = rawLimit - line_.size();
        line_.append(start, std::min(length, room));
        if (length > room) lineCut_ = true;
        begin_ += lf ? length + 1 : length;
        if (lf) {
            ++number_;
            return true;
        }
    }
}

std::optional<record::Event> RecordingReader::next() {
    if (fd_ < 0) throw std::runtime_error(openError_);
    while (!done_ && readLine()) {
        std::optional<record::Event> event;
        // A cut line may end inside an escape; at most three characters of it are dropped.
        for (int trim = 0;; ++trim) {
            try {
                event = record::parse(line_);
                break;
            } catch (const record::ConsoleRecordError& error) {
                // An uncut line fails at once; a cut one gets up to four tries, each one character
                // shorter.
                if (!lineCut_ || trim == 3 || line_.empty()) {
                    throw std::runtime_error(path_ + ":" + std::to_string(number_) + ": " + error.what());
                }
                line_.pop_back();
            }
        }
        if (!event) continue;
        if (event->direction == record::Direction::event) {
            // One connection is one session of the bridge: the first is played.
            if (event->text.starts_with("open ")) {
                // A second opening ends the session even when no close came before it.
                if (opened_) done_ = true;
                opened_ = true;
            } else if (record::closeReason(event->text) && opened_) {
                done_ = true;
            }
            continue;
        }
        // Must be worked out before the resize, which would hide that the text was too long.
        cut_ = lineCut_ || event->text.size() > textLimit;
        if (event->text.size() > textLimit) event->text.resize(textLimit);
        return event;
    }
    return std::nullopt;
}

} // namespace corvane::bridgesim
