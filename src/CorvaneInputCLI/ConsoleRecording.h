#pragma once
// A recording of everything a run reads from and writes to the bridge console, with times in
// microseconds, in the text form of CorvaneInput/ConsoleRecord.h. One recording may span the
// many runs of the service. It stops, with one message, at its size limit or on a failed write;
// the helper goes on either way.
#include "CorvaneInput/ConsoleRecord.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

class ConsoleRecording {
public:
    static constexpr std::uint64_t defaultLimit = 100'000'000;  // bytes; about an hour at 250 reports/s

    // Creates or truncates the file. Throws RuntimeError when it cannot be opened. A limit of
    // 0 means none.
    ConsoleRecording(const std::string& path, std::uint64_t limit = defaultLimit);
    ~ConsoleRecording();
    ConsoleRecording(const ConsoleRecording&) = delete;
    ConsoleRecording& operator=(const ConsoleRecording&) = delete;

    void opened(std::string_view console, std::uint64_t now);
    void received(std::string_view bytes, std::uint64_t now);
    // One or more lines, LF between them, as handed to the console.
    void sent(std::string_view text, std::uint64_t now);
    void closed(std::uint64_t now);

    bool recording() const { return fd_ >= 0; }
    std::uint64_t size() const { return written_; }

private:
    void event(std::uint64_t now, record::Direction direction, std::string_view text);
    void write(const std::string& bytes);
    void stop(const std::string& why);

    std::string path_;
    std::uint64_t limit_;
    int fd_ = -1;
    std::uint64_t written_ = 0;
    bool started_ = false;
    std::uint64_t start_ = 0;
    std::string partial_;  // bytes read after the last LF
};

} // namespace corvane
