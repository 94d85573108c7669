#pragma once
// Plays a console recording of the helper (CorvaneInput --record) as the bridge: the lines the
// bridge sent, with the original timing, rewritten for the helper listening now. The k-th new
// stream token the recorded helper asked for becomes the k-th one asked for now, and the
// bridge clock moves with it, so the new helper's session sees the same token, sequence and
// lateness as the original. The recording's timeline starts at the helper's first command and
// is set again at every new stream, since a stream only starts when the helper asks for it.
// Commands the recording does not answer are answered as the simulator does. Once every line
// has been played the simulator goes on as an idle bridge: the stream the helper has carries
// on with ready records and no reports, so the helper's counts stay the recording's.
//
// The recording is read from the file as it plays, never held whole: memory stays the same
// whatever its length, and every step of the replay costs the same however far it has got.
#include "RecordingReader.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace corvane::bridgesim {

class Firmware;

class Replay {
public:
    // Queues raw bytes on the console; false when the console dropped them.
    using Queue = std::function<bool(const std::string&)>;
    using Log = std::function<void(const std::string&)>;
    using Stopping = RecordingReader::Stopping;

    // What a first reading of the whole recording found.
    struct Summary {
        std::optional<std::uint64_t> firstCommand;  // recorded time of the helper's first command
        std::size_t cutLines = 0;                   // lines longer than RecordingReader::textLimit
        bool stopped = false;                       // a stop was requested before the end
    };

    // Reads the recording's first connection once through. Throws std::runtime_error naming
    // the file and line of anything it cannot read, so a broken recording is refused at start.
    static Summary check(const std::string& path, const Stopping& stopping);

    Replay(const std::string& path, const Summary& summary, Firmware& firmware, Queue queue, Log log,
           Stopping stopping);

    void command(const std::string& line, std::uint64_t now);
    void advance(std::uint64_t now);
    std::uint64_t nextDeadline() const;
    void disconnected();
    // Every recorded line has been queued (or the helper hung up); the firmware has taken over.
    bool finished() const { return finished_; }

    // The line as the bridge would send it now: the token mapped, the bridge time moved by
    // `clockShift`. Lines that are not input records, or whose fields do not read, stay as they are.
    std::string rewrite(const std::string& line, std::int64_t clockShift) const;

private:
    // The streams a token is remembered for, recorded and today's: far more than a helper
    // ever goes back over, and a bound however many streams a recording holds.
    static constexpr std::size_t tokenMemory = 16;
    // Lines sent in one turn at most, so that a stop is seen between bursts.
    static constexpr int burstLimit = 64;

    struct Request {
        std::uint32_t token;
        std::uint64_t at;  // host time it was asked for
    };
    // New streams the recorded helper asked for before the next line: each needs a request.
    struct Boundary {
        std::size_t count;
        std::uint32_t token;  // the last of them
        std::uint64_t time;   // recorded time it was asked for
    };
    // What the helper now knows of the stream it has, to carry it on after the recording.
    struct StreamState {
        std::uint32_t token = 0;
        std::uint32_t sequence = 0;       // of the next report or release
        std::int64_t clockOffset = 0;     // bridge time minus host time
        bool clockFromReady = false;
        bool closed = false;
        std::uint64_t latest = 0;         // the latest bridge time sent
    };

    // Reads up to the next line to send; false while a new stream waits for the helper to ask
    // for it, and at the end.
    bool fillHead();
    std::optional<std::uint64_t> due() const;
    void send(std::uint64_t now);
    void noteStream(const std::string& line, std::uint64_t now);
    void finish(std::uint64_t now);
    const std::string* nextRecordedCommand();
    std::optional<record::Event> read(RecordingReader& reader);

    Firmware& firmware_;
    Queue queue_;
    Log log_;
    RecordingReader playback_;
    RecordingReader commands_;  // a second pass for the commands the recording answers

    std::optional<record::Event> head_;     // the next line to send
    bool headCut_ = false;
    std::optional<Boundary> boundary_;
    std::deque<std::uint32_t> recordedTokens_;  // the recorded helper's, latest last
    bool ended_ = false;                    // nothing more to read
    std::uint64_t segmentStart_ = 0;        // recorded time the current part of the timeline starts
    std::optional<std::uint64_t> anchor_;   // host time now of that start
    std::deque<std::pair<std::uint32_t, std::uint32_t>> tokens_;  // recorded token to today's
    std::deque<Request> requests_;          // today's new streams not yet matched to recorded ones
    std::deque<std::uint32_t> requested_;   // today's tokens, latest last

    std::optional<std::string> recordedCommand_;  // the next one to match, once read
    bool commandsDone_ = false;

    std::optional<std::uint32_t> todayToken_;  // the stream the helper has asked for and not stopped
    std::optional<StreamState> stream_;
    bool hungUp_ = false;
    bool finished_ = false;
};

} // namespace corvane::bridgesim
