#pragma once
// A picture of one analysed recording: a self-contained HTML page (inline SVG, no script, no
// network) with reports per second and their lateness per device, the held bands, every
// discard, the stream's renewals and pauses, connections and their ends, and a summary table.
// It watches the run like a trace and keeps a bounded summary, whatever the recording's length.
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

    // The page, titled after `source`, into `file`, opened from `path` before the analysis ran.
    // Throws RuntimeError when it cannot be written.
    void write(PrivateFile& file, const std::string& path, const std::string& source) const;

private:
    // Lateness buckets: 1 ms wide from -20 to 20 ms, then 10 ms wide to 300 ms, then beyond.
    static constexpr int fineBuckets = 40;
    static constexpr int buckets = fineBuckets + 28 + 1;
    struct DeviceBin {
        std::uint32_t reports = 0;
        std::array<std::uint32_t, buckets> lateness{};
    };
    struct Bin {
        DeviceBin devices[2];
    };
    struct Marker {
        std::uint64_t time;
        std::string kind;  // "renewal", "pause", "connection", "end"
        std::string text;
    };
    struct Discard {
        std::uint64_t time;
        int lane;  // 0 trackpad, 1 mouse, 2 the stream
        std::string rule;
    };

    std::uint64_t since(std::uint64_t now) const;
    Bin& bin(std::uint64_t now);
    void hold(int device, bool held, std::uint64_t now);
    void letGoAll(std::uint64_t now);
    void discard(int lane, const std::string& rule, std::uint64_t now);
    void mark(std::string kind, std::string text, std::uint64_t now);

    std::uint64_t binWidth_ = 1000000;  // doubles whenever the bins would pass their limit
    std::vector<Bin> bins_;
    std::vector<Marker> markers_;
    std::vector<Discard> discards_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bands_[2];
    std::optional<std::uint64_t> heldSince_[2];
    std::uint64_t end_ = 0;
    std::uint64_t dropped_ = 0;  // marks beyond the picture's limit, still counted below
    std::optional<std::uint64_t> origin_;  // the run's clock at the first connection
    bool textsCut_ = false;      // a mark's text was longer than the page shows
    std::map<std::string, std::uint64_t> outcomes_;
    std::map<std::string, std::uint64_t> rules_;
    std::optional<std::uint64_t> lastReport_[2];
    std::uint64_t longestGap_[2] = {0, 0};
    std::optional<std::int64_t> worstLate_[2];
};

} // namespace corvane
