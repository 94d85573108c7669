#pragma once
// Plays a console recording of the helper (CorvaneInput --record) as the bridge: the lines the
// bridge sent, with the original timing, rewritten for the helper listening now. The k-th new
// stream token the recorded helper asked for becomes the k-th one asked for now, and the
// bridge clock moves with it, so the new helper's session sees the same token, sequence and
// lateness as the original. The recording's timeline starts at the helper's first command and
// is set again at every new stream, since a stream only starts when the helper asks for it.
// Commands the recording does not answer are answered as the simulator does.
#include "CorvaneInput/ConsoleRecord.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::bridgesim {

class Firmware;

class Replay {
public:
    static constexpr std::uint64_t never = UINT64_MAX;

    // Queues raw bytes on the console; false when the console dropped them.
    using Queue = std::function<bool(const std::string&)>;
    using Log = std::function<void(const std::string&)>;

    // The recording's first connection. Throws std::runtime_error naming the file and line of
    // anything it cannot read.
    static std::vector<record::Event> load(const std::string& path);

    Replay(std::vector<record::Event> events, Firmware& firmware, Queue queue, Log log);

    void command(const std::string& line, std::uint64_t now);
    void advance(std::uint64_t now);
    std::uint64_t nextDeadline() const;
    void disconnected();
    // Every recorded line has been queued (or the helper hung up).
    bool finished() const { return cursor_ >= received_.size() || hungUp_; }

    // The line as the bridge would send it now: the token mapped, the bridge time moved by
    // `clockShift`. Lines that are not input records, or whose fields do not read, stay as they are.
    std::string rewrite(const std::string& line, std::int64_t clockShift) const;

private:
    struct Received {
        std::uint64_t time;
        std::string bytes;  // with its LF when the recording had one
    };
    std::size_t segmentOf(std::uint64_t time) const;
    std::optional<std::uint64_t> due(std::size_t index) const;

    Firmware& firmware_;
    Queue queue_;
    Log log_;
    std::vector<Received> received_;
    std::vector<std::string> commands_;         // recorded commands other than input on/off
    std::size_t nextCommand_ = 0;
    std::vector<std::uint64_t> segmentStarts_;  // recorded: the first command, then each new stream
    std::vector<std::uint32_t> recordedTokens_;
    std::vector<std::optional<std::uint64_t>> anchors_;  // host time now of each segment's start
    std::map<std::uint32_t, std::uint32_t> tokens_;    // recorded token to today's
    std::vector<std::uint32_t> requested_;             // today's tokens, in the order asked for
    std::size_t cursor_ = 0;
    bool hungUp_ = false;
};

} // namespace corvane::bridgesim
