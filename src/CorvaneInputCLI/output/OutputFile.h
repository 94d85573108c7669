#pragma once
// The file a trace or a recording goes to, opened as a PrivateFile: both carry the session. It
// is written a whole line at a time, stays within its size limit to the byte, and stops, with one
// message, when it cannot be written; the helper goes on either way. The descriptor is the
// file's own and non-blocking. A regular file is written at once; anything else (a FIFO, a
// terminal, a device) takes what it can and the rest waits in a backlog the loop flushes, so
// that a reader that pauses costs lines, counted and reported, and never stalls the helper.
#include "CorvaneInput/base/OutputBacklog.h"
#include "CorvaneInputCLI/output/LoopOutputs.h"
#include "CorvaneInputCLI/output/PrivateFile.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class OutputFile final : public LoopOutput {
public:
    struct Naming {
        std::string what;         // "trace" or "recording", for messages
        std::string limitOption;  // the option that sets the limit
    };

    // Opens `path` and writes `first` to it. A limit of 0 means none; otherwise the file never
    // grows past it, and `closingNote` gives the line that ends it there. Throws RuntimeError
    // "Cannot write the <what> <path>: <reason>" when the file cannot be used, and another when
    // it is the recording `analysed` names.
    OutputFile(const std::string& path, Naming naming, std::uint64_t limit,
               std::function<std::string()> closingNote, std::string_view first = {},
               std::optional<PrivateFile::Identity> analysed = std::nullopt);
    // Gives bytes still waiting a short time to go out, then leaves them.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes `lines` (each ended by LF) whole, or none of them; false once the file stopped.
    bool write(std::string_view lines);
    bool writing() const { return !stopped_; }
    // Bytes in the file, or on their way to it.
    std::uint64_t size() const { return written_; }

    // How long the end waits for bytes that still wait.
    static constexpr std::chrono::milliseconds grace{200};

    int waitingDescriptor() const override;
    void flush() override;
    bool crowded() const override { return backlog_ && backlog_->size() > backlog_->capacity() / 2; }

private:
    void stop(const std::string& why);
    void failed(int error);
    // Says how many lines the backlog had no room for, if any.
    void sayDropped();

    std::string path_;
    Naming naming_;
    std::uint64_t limit_;
    std::function<std::string()> closingNote_;
    std::size_t noteSize_ = 0;
    int fd_ = -1;
    std::optional<OutputBacklog> backlog_;  // none for a regular file
    std::uint64_t written_ = 0;
    std::uint64_t dropped_ = 0;  // lines, since the last time that was said
    bool stopped_ = false;
};

} // namespace corvane
