#pragma once
// Reads a console recording (CorvaneInput --record) one event at a time, straight from the
// file, so that a recording of any length or with any line length takes the same little
// memory: only the start of a long line is kept, enough for the console to find it too long.
#include "CorvaneInput/bridge/ConsoleRecord.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::bridgesim {

class RecordingReader {
public:
    // Bytes of an event's text that are kept: one more than a console line may hold, so a line
    // cut to this length is still too long for whoever frames the console, as the whole was.
    static constexpr std::size_t textLimit = 512;
    // True once reading should end (a stop was requested); checked before each read.
    using Stopping = std::function<bool()>;

    // A file that cannot be opened is reported by the first next().
    RecordingReader(const std::string& path, Stopping stopping);
    ~RecordingReader();
    RecordingReader(const RecordingReader&) = delete;
    RecordingReader& operator=(const RecordingReader&) = delete;

    // The next event of the recording's first connection other than the helper's own ("@");
    // none once that connection or the file ends, or a stop was requested. Throws
    // std::runtime_error naming the file and line of anything it cannot read.
    std::optional<record::Event> next();
    // The text of the last event was longer than textLimit and holds only its start.
    bool cut() const { return cut_; }
    bool stopped() const { return stopped_; }

private:
    // Reads the next line into line_, at most rawLimit bytes of it; false at the end.
    bool readLine();

    // The escaped text of textLimit bytes takes at most four characters a byte.
    static constexpr std::size_t rawLimit = 64 + 4 * textLimit;

    std::string path_;
    Stopping stopping_;
    int fd_ = -1;
    std::string openError_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;  // unread bytes of buffer_
    std::string line_;
    bool lineCut_ = false;
    std::size_t number_ = 0;  // of the line in line_
    bool opened_ = false;     // the first connection's "open" has been read
    bool done_ = false;
    bool cut_ = false;
    bool stopped_ = false;
};

} // namespace corvane::bridgesim
