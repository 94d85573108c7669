// A recording replayed to the runtime on recorded time, one line after another.
#include "CorvaneInputCLI/diagnosis/Analyze.h"

#include "CorvaneInput/bridge/ConsoleRecord.h"
#include "CorvaneInputCLI/diagnosis/HtmlReport.h"
#include "CorvaneInputCLI/output/StandardStreams.h"
#include "CorvaneInputCLI/process/RuntimeError.h"
#include "CorvaneInputCLI/diagnosis/OfflineConsole.h"
#include "CorvaneInputCLI/runtime/Runtime.h"
#include "CorvaneInputCLI/runtime/ServiceDuties.h"
#include "CorvaneInputCLI/diagnosis/Trace.h"
#include "CorvaneInputCLI/output/LoopOutputs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <vector>

namespace corvane {

namespace {

// The loop's period: its timers run at least this often.
constexpr std::uint64_t loopPeriod = 8000;
// Where the runs' clock starts: a live helper's clock is the time since boot, so that a deadline
// measured from "never" (0) has long passed when it starts, and a run of the analysis must find
// it so too.
constexpr std::uint64_t liveOrigin = 3'600'000'000;
// A recording's line is at most a console line escaped (4 bytes a byte) and its time; a longer
// one is damaged, and only this much of it is ever held.
constexpr std::size_t lineLimit = 65536;
// The header's line that says when the recording began, up to its ";".
constexpr std::string_view startedLine = "# started ";
// Commands compared at most this far apart: beyond it one side has stopped sending.
constexpr std::size_t compareWindow = 4096;

// A file's lines, one at a time, each cut at `limit` (`cut` says so).
class LineReader {
public:
    explicit LineReader(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
        if (!file_) throw RuntimeError("Cannot read the recording " + path + ": " + std::strerror(errno));
    }
    ~LineReader() { std::fclose(file_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // With `stopAtLimit` a line longer than `limit` ends the reading there.
    bool next(std::string& line, bool& cut, std::size_t limit = lineLimit, bool stopAtLimit = false) {
        line.clear();
        cut = false;
        int c;
        bool any = false;
        while ((c = std::getc(file_)) != EOF) {
            any = true;
            if (c == '\n') return true;
            if (line.size() < limit) {
                line.push_back(static_cast<char>(c));
            } else {
                cut = true;
                if (stopAtLimit) return true;
            }
        }
        return any;
    }

private:
    std::FILE* file_;
};

// The recording, read once from its start to its end: a pipe or a FIFO cannot be read again.
// The analysis asks for a stream token before it reaches the line that recorded it, so lines
// read ahead for tokens wait here, within a bound, until the analysis gets to them.
class Recording {
public:
    explicit Recording(const std::string& path) : reader_(path) {}

    // The first line, which is longer than no console line may be.
    bool header(std::string& line) {
        bool cut = false;
        return reader_.next(line, cut, record::formatLine.size(), true) && !cut;
    }

    bool next(std::string& line, bool& cut) {
        if (!ahead_.empty()) {
            line = std::move(ahead_.front().text);
            cut = ahead_.front().cut;
            aheadBytes_ -= line.size() + 1;
            ahead_.pop_front();
            return true;
        }
        if (!reader_.next(line, cut)) return false;
        scan(line, cut);
        return true;
    }

    // The stream tokens of the recording in the order it asked for them.
    std::uint32_t token() {
        for (;;) {
            while (!tokens_.empty()) {
                const std::uint32_t token = tokens_.front();
                tokens_.pop_front();
                if (token != last_) return last_ = token;
            }
            Line line;
            if (aheadBytes_ >= lookAheadLimit || !reader_.next(line.text, line.cut)) break;
            scan(line.text, line.cut);
            aheadBytes_ += line.text.size() + 1;
            ahead_.push_back(std::move(line));
        }
        // None near: a token of our own, still never 0 and never the last.
        last_ = last_ == 0xFFFFFFFFu ? 1 : last_ + 1;
        return last_;
    }

private:
    struct Line {
        std::string text;
        bool cut = false;
    };
    // How far ahead tokens are looked for, and how many recorded ones wait to be asked for.
    static constexpr std::size_t lookAheadLimit = 4 << 20;
    static constexpr std::size_t tokenLimit = 4096;

    void scan(const std::string& line, bool cut) {
        if (cut) return;
        if (const auto token = commandToken(line)) {
            if (tokens_.size() == tokenLimit) tokens_.pop_front();
            tokens_.push_back(*token);
        }
    }

    static std::optional<std::uint32_t> commandToken(const std::string& line) {
        for (std::string_view prefix : {" > input on ", " > input off "}) {
            const auto at = line.find(prefix);
            if (at == std::string::npos || line.find(' ') != at) continue;
            const std::string digits = line.substr(at + prefix.size());
            if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            const unsigned long long value = std::stoull(digits);
            if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
            return static_cast<std::uint32_t>(value);
        }
        return std::nullopt;
    }

    LineReader reader_;
    std::deque<Line> ahead_;
    std::size_t aheadBytes_ = 0;
    std::deque<std::uint32_t> tokens_;
    std::uint32_t last_ = 0;
};

// The commands sent, as recorded and as the analysis would send them, compared in order. The
// periodic repeat of a stream's request is timing, not behaviour: only its first counts.
class SentComparison {
public:
    void recorded(const std::string& command, std::size_t lineNumber) {
        std::string held = heldForm(command);
        if (keep(held, lastRecordedOn_)) recorded_.push_back({std::move(held), lineNumber});
        compare();
    }
    void predicted(std::string_view command) {
        std::string held = heldForm(command);
        if (keep(held, lastPredictedOn_)) predicted_.push_back(std::move(held));
        compare();
    }
    // Says how the two went, once the recording has ended; whether they differ.
    bool finish(const std::string& path) {
        compare();
        if (!difference_ && (!recorded_.empty() || !predicted_.empty())) {
            difference_ = recorded_.empty() ? "the recording ends before \"" + predicted_.front() + "\""
                                            : "line " + std::to_string(recorded_.front().line) + " sent \"" +
                                                  recorded_.front().command + "\", which the analysis does not";
        }
        if (difference_)
            diagnostic("CorvaneInput: What would be sent differs from " + path + ": " + *difference_ + ".", true);
        else
            diagnostic("CorvaneInput: What would be sent agrees with " + path + " (" + std::to_string(matched_) +
                           " commands, repeated stream requests counted once).",
                       true);
        return difference_.has_value();
    }

private:
    struct Recorded {
        std::string command;
        std::size_t line;
    };

    // A long command is held as its start, its length and a hash of the whole: the window holds
    // thousands, and a recording's commands may be of any length.
    static std::string heldForm(std::string_view command) {
        constexpr std::size_t shown = 256;
        if (command.size() <= shown) return std::string(command);
        char tail[64];
        std::snprintf(tail, sizeof tail, "... (%zu bytes, hash %016zx)", command.size(), std::hash<std::string_view>{}(command));
        return std::string(command.substr(0, shown)) + tail;
    }

    static bool keep(const std::string& command, std::string& lastOn) {
        if (!command.starts_with("input on ")) return true;
        if (command == lastOn) return false;
        lastOn = command;
        return true;
    }

    void compare() {
        while (!difference_ && !recorded_.empty() && !predicted_.empty()) {
            if (recorded_.front().command != predicted_.front()) {
                difference_ = "line " + std::to_string(recorded_.front().line) + " sent \"" +
                              recorded_.front().command + "\" where the analysis sends \"" + predicted_.front() + "\"";
            } else {
                ++matched_;
            }
            recorded_.pop_front();
            predicted_.pop_front();
        }
        if (difference_) {
            recorded_.clear();
            predicted_.clear();
        } else if (recorded_.size() > compareWindow || predicted_.size() > compareWindow) {
            difference_ = recorded_.size() > compareWindow ? "the analysis stops sending before line " +
                                                                  std::to_string(recorded_.front().line)
                                                            : "the recording stops sending before the analysis does";
        }
    }

    std::deque<Recorded> recorded_;
    std::deque<std::string> predicted_;
    std::string lastRecordedOn_, lastPredictedOn_;
    std::size_t matched_ = 0;
    std::optional<std::string> difference_;
};

// The outputs get room before the next line: the analysis has no pointer to keep moving, so it
// waits for a reader that pauses rather than losing what it tells; with `all`, until everything
// is out. The stop signals keep their default action here, ending the analysis wherever it waits.
void waitForOutputs(bool all) {
    std::vector<pollfd> fds;
    for (;;) {
        loopOutputs::flush();
        fds.clear();
        loopOutputs::addPollFds(fds);
        if (fds.empty() || (!all && !loopOutputs::crowded())) return;
        (void)::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1);
    }
}

std::string recordedTime(std::uint64_t micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(micros / 1000000),
                  static_cast<unsigned long long>(micros % 1000000));
    return text;
}

// The service's duties in a run of a recording it made: its runs poll the links and keep them
// out of their output, as it did. What it published, the setup app's holds and its updates
// left their mark in the recording already, as the runs' ends.
class RecordedDuties final : public ServiceDuties {
public:
    void running(const HelperStatus&) override {}
    bool consoleHeld() override { return false; }
    Standing check() override { return Standing::carryOn; }
};

// One run of the recording, from its "@ open" to its "@ close" (or the end of the file).
class RecordedRun {
public:
    RecordedRun(const std::string& console, std::uint64_t& clock, Recording& tokens, SentComparison& sent,
                const RunWatchers& watchers, ServiceDuties* duties)
        : clock_(clock),
          console_(console, [&sent](std::string_view command) { sent.predicted(command); }),
          runtime_(console_, {},
                   {.dryRun = true,
                    .duties = duties,
                    .watchers = watchers,
                    .clock = [&clock] { return clock + liveOrigin; },
                    .tokens = [&tokens] { return tokens.token(); }}) {
        attempt([&] { runtime_.begin(); });
        nextTurn_ = clock_;
    }

    // The loop's turns up to `time`, then the clock at `time`.
    void advance(std::uint64_t time) {
        while (running() && nextTurn_ <= time) {
            clock_ = nextTurn_;
            attempt([&] {
                runtime_.turnTimers(clock_ + liveOrigin);
                runtime_.summarize(clock_ + liveOrigin);
            });
            nextTurn_ += loopPeriod;
        }
        clock_ = time;
    }
    void received(const std::string& bytes) {
        if (!running()) return;
        console_.deliver(bytes);
        attempt([&] { runtime_.readConsole(); });
        // The live loop goes round once a read is handled: its timers run then too.
        if (running()) attempt([&] { runtime_.turnTimers(clock_ + liveOrigin); });
    }
    void end() {
        if (ended_) return;
        ended_ = true;
        runtime_.end(failure_);
        if (!failure_.empty()) diagnostic("CorvaneInput: " + failure_, true);
    }
    bool running() const { return failure_.empty() && !ended_; }

private:
    template <class Step>
    void attempt(Step step) {
        try {
            step();
        } catch (const std::exception& error) {
            failure_ = error.what();
            end();
        }
    }

    std::uint64_t& clock_;
    OfflineConsole console_;
    Runtime runtime_;
    std::uint64_t nextTurn_ = 0;
    std::string failure_;
    bool ended_ = false;
};

} // namespace

int analyze(const std::string& path, Trace* trace, PrivateFile* page, const std::string& pagePath) {
    Recording reader(path);
    std::string line;
    bool cut = false;
    if (!reader.header(line) || line != record::formatLine)
        throw RuntimeError(path + " is not a console recording: its first line is not \"" +
                           std::string(record::formatLine) + "\".");

    std::uint64_t clock = 0;
    if (trace) trace->stampWith([&clock] { return recordedTime(clock); });
    std::optional<HtmlReport> report;
    if (page) report.emplace();
    const RunWatchers watchers{trace, report ? &*report : nullptr};
    SentComparison sent;
    std::unique_ptr<RecordedRun> run;
    RecordedDuties serviceDuties;
    ServiceDuties* duties = nullptr;  // set by a recording the service made
    std::size_t lineNumber = 1;
    std::uint64_t lastTime = 0;
    auto damaged = [&](const std::string& why) {
        diagnostic("CorvaneInput: " + path + " line " + std::to_string(lineNumber) + " is damaged (" + why +
                       "); skipped.",
                   true);
    };

    while (reader.next(line, cut)) {
        waitForOutputs(false);
        ++lineNumber;
        if (cut) {
            damaged("longer than " + std::to_string(lineLimit) + " bytes");
            continue;
        }
        if (line == record::serviceLine && !run && lastTime == 0) duties = &serviceDuties;
        if (report && !run && lastTime == 0 && line.starts_with(startedLine))
            report->startedAt(std::string_view(line).substr(startedLine.size(), line.find(';') - startedLine.size()));
        std::optional<record::Event> event;
        try {
            event = record::parse(line);
        } catch (const record::ConsoleRecordError& error) {
            damaged(error.what());
            continue;
        }
        if (!event) continue;
        if (event->time < lastTime) {
            damaged("its time goes back to " + std::to_string(event->time));
            continue;
        }
        lastTime = event->time;
        if (run) run->advance(event->time);
        clock = event->time;

        switch (event->direction) {
        case record::Direction::event:
            if (event->text.starts_with("open ")) {
                if (run) run->end();
                run = std::make_unique<RecordedRun>(event->text.substr(5), clock, reader, sent, watchers, duties);
            } else if (const auto reason = record::closeReason(event->text); reason && run) {
                if (report && run->running()) report->closing(*reason);
                run->end();
                run.reset();
            }
            break;
        case record::Direction::received:
            if (run) run->received(event->text + "\n");
            break;
        case record::Direction::receivedPartial:
            if (run) run->received(event->text);
            break;
        case record::Direction::sent: sent.recorded(event->text, lineNumber); break;
        }
    }
    if (run) run->end();
    const bool differs = sent.finish(path);
    if (report) report->write(*page, pagePath, path);
    waitForOutputs(true);
    return differs ? commandsDiffer : 0;
}

} // namespace corvane
