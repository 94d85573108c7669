/*
 * Turns the bytes a run reads and writes into recorded lines, each stamped with the time since the
 * first console opened, and hands them to one OutputFile. started() has to come first, because it
 * sets the origin that every stamp subtracts. Bytes read wait in partial_ until their LF arrives,
 * too many have gathered or the run ends, while sent text is split and written at once. Once the
 * file has stopped taking writes, nothing more is formatted.
 */
#include "CorvaneInputCLI/diagnosis/ConsoleRecording.h"

#include "CorvaneInput/bridge/ConsoleRecord.h"

#include <ctime>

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

ConsoleRecording::ConsoleRecording(const std::string& path, std::uint64_t limit, bool byService) {
    // The header goes out with the opening, so a file that takes nothing fails here, before any run.
    const std::string header = std::string(record::formatLine) + "\n# started " + utcNow() +
                               "; TIME DIR TEXT: TIME in microseconds since the start, < read from the console, > "
                               "written to it, @ the helper's own events\n" +
                               (byService ? std::string(record::serviceLine) + "\n" : std::string());
    file_ = std::make_unique<OutputFile>(
        path, OutputFile::Naming{"recording", "--record-limit"}, limit,
        [limit] { return "# stopped: the limit of " + std::to_string(limit) + " bytes was reached\n"; }, header);
}

ConsoleRecording::~ConsoleRecording() = default;

bool ConsoleRecording::recording() const { return file_->writing(); }

std::uint64_t ConsoleRecording::size() const { return file_->size(); }

void ConsoleRecording::started(std::string_view console, std::uint64_t now) {
    // Only the first call sets the origin, so the later runs of a service go on along one time
    // line.
    if (!started_) {
        started_ = true;
        start_ = now;
    }
    partial_.clear();
    event(now, record::Direction::event, std::string("open ") + std::string(console));
}

void ConsoleRecording::received(std::string_view bytes, std::uint64_t now) {
    if (!recording()) return;
    std::string batch;
    // With "x" waiting, reading "ab\ncd" records "xab" and leaves "cd" waiting. All the records of
    // one read go out in a single write.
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
    if (partial_.size() >= partialLimit) {
        batch += record::format({now - start_, record::Direction::receivedPartial, partial_});
        partial_.clear();
    }
    if (!batch.empty()) write(batch);
}

void ConsoleRecording::sent(std::string_view text, std::uint64_t now) {
    if (!recording()) return;
    std::string batch;
    for (std::size_t end; ; text.remove_prefix(end + 1)) {
        end = text.find('\n');
        // Without an LF `end` is npos and the rest of the text is taken. The break must come
        // before the loop's step, where npos + 1 wraps to 0 and the text would never get shorter.
        batch += record::format({now - start_, record::Direction::sent, std::string(text.substr(0, end))});
        if (end == std::string_view::npos) break;
    }
    write(batch);
}

void ConsoleRecording::ended(std::string_view reason, std::uint64_t now) {
    // The unfinished line goes before the close event, since an analysis ends its run at the close
    // and would not deliver it afterwards.
    if (!partial_.empty()) event(now, record::Direction::receivedPartial, partial_);
    partial_.clear();
    event(now, record::Direction::event, record::closeEvent(reason));
}

void ConsoleRecording::event(std::uint64_t now, record::Direction direction, std::string_view text) {
    if (!recording()) return;
    write(record::format({now - start_, direction, std::string(text)}));
}

void ConsoleRecording::write(const std::string& bytes) { (void)file_->write(bytes); }

} // namespace corvane
