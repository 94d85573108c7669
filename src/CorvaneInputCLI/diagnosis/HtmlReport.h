#pragma once
// A picture of one analysed recording: a self-contained HTML page (inline SVG, no script, no
// network) that lists every stream reset, pause, silence and connection with its time and reason,
// draws reports per second and their lateness per device (a zoomed panel for the first 50 ms),
// the held bands, every discard, the stream's renewals and pauses, connections and their ends,
// and explains each row of a summary table. It watches the run like a trace and keeps a bounded
// summary, whatever the recording's length.
#include "CorvaneInputCLI/diagnosis/PageTimeline.h"
#include "CorvaneInputCLI/diagnosis/RunObserver.h"
#include "CorvaneInputCLI/output/PrivateFile.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class HtmlReport : public RunObserver {
public:
    void started(std::string_view path, std::uint64_t now) override;
    void line(std::string_view line, const LineVerdict& verdict, std::uint64_t now) override;
    void lostLine(bool overlong, std::uint64_t now) override;
    void sent(std::string_view, std::uint64_t) override {}
    void expired(std::uint64_t lastReady, std::uint64_t now) override;
    void summary(std::uint64_t) override {}
    void ended(std::string_view error, std::uint64_t now) override;

    // The wall-clock time the recording began, as its header says it.
    void startedAt(std::string_view when);
    // Why the recording says the current run ended: the run told the page nothing of it.
    void closing(std::string_view reason);

    // The page, titled after `source`.
    std::string page(const std::string& source) const;
    // The page into `file`, opened from `path` before the analysis ran. Throws RuntimeError
    // when it cannot be written.
    void write(PrivateFile& file, const std::string& path, const std::string& source) const;

    // Nothing from the bridge for longer than this, while connected, is a silence.
    static constexpr std::uint64_t silenceLimit = 250000;

private:
    // Lateness buckets: 1 ms wide from -20 to 50 ms, then 10 ms wide to 300 ms, then beyond.
    static constexpr int fineLow = -20, fineHigh = 50, coarseHigh = 300;
    static constexpr int fineBuckets = fineHigh - fineLow;
    static constexpr int buckets = fineBuckets + (coarseHigh - fineHigh) / 10 + 1;
    struct DeviceBin {
        std::uint32_t reports = 0;
        std::array<std::uint32_t, buckets> lateness{};
    };
    struct Bin {
        DeviceBin devices[2];
    };
    enum class Kind : std::uint8_t { connection, end, renewal, pause };
    struct Marker {
        std::uint64_t time;
        Kind kind;
        std::string text;
    };
    struct Discard {
        std::uint64_t time;
        int lane;  // 0 trackpad, 1 mouse, 2 the stream
        std::string rule;
    };
    // A span without the bridge: disconnected, or connected and silent.
    struct Gap {
        pageTimeline::Span span;
        bool silent;
    };
    struct Count {
        std::uint64_t times = 0;
        const char* meaning = "";
    };

    static double bucketMs(int bucket);
    static int bucketOf(std::int64_t micros);
    std::uint64_t since(std::uint64_t now) const;
    Bin& bin(std::uint64_t now);
    void hold(int device, bool held, std::uint64_t now);
    void letGoAll(std::uint64_t now);
    void discard(int lane, const std::string& rule, const char* meaning, std::uint64_t now);
    void mark(Kind kind, std::string text, std::uint64_t now);
    // The bridge said something at `now`: a silence before it is one.
    void heard(std::uint64_t now);
    void gap(pageTimeline::Span span, bool silent);

    std::string headline() const;
    std::string drawing() const;
    std::string table(bool titleCut) const;

    std::uint64_t binWidth_ = 1000000;  // doubles whenever the bins would pass their limit
    std::vector<Bin> bins_;
    std::vector<Marker> markers_;
    std::vector<Discard> discards_;
    std::vector<Gap> gaps_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bands_[2];
    std::optional<std::uint64_t> heldSince_[2];
    std::uint64_t end_ = 0;
    std::uint64_t dropped_ = 0;  // marks beyond the picture's limit, still counted below
    std::optional<std::uint64_t> origin_;  // the run's clock at the first connection
    std::optional<std::uint64_t> heard_;     // while connected: when the bridge last said anything
    std::optional<std::uint64_t> closedAt_;  // while disconnected: when the last connection ended
    std::uint64_t longestSilence_ = 0;
    std::uint64_t renewals_ = 0, pauses_ = 0;
    std::string startedAt_;
    std::string closing_;
    bool textsCut_ = false;  // a mark's text was longer than the page shows
    std::map<std::string, Count> outcomes_;
    std::map<std::string, Count> rules_;
    std::optional<std::uint64_t> lastReport_[2];  // within the stream that carries the device
    std::uint64_t longestGap_[2] = {0, 0};
    bool reported_[2] = {false, false};
    std::optional<std::int64_t> worstLate_[2];
};

} // namespace corvane
