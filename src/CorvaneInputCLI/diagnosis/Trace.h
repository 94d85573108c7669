#pragma once
// The live trace: one line per console line with its verdict, one per command sent, and every
// 5 s one line of statistics per device. Fed by the run; writes whole lines, to standard error
// or to a file, never blocking the helper. Console text is escaped so it cannot steer a terminal.
#include "CorvaneInputCLI/output/OutputFile.h"
#include "CorvaneInputCLI/diagnosis/RunObserver.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class Trace : public RunObserver {
public:
    static constexpr std::uint64_t defaultLimit = 100'000'000;  // bytes; about three hours of a busy trace

    // To standard error without a path; to the file (see OutputFile for which it takes) with
    // one, which stops at `limit` bytes (0 for none). Throws RuntimeError when the file cannot
    // be used, or is the recording `analysed` names.
    explicit Trace(const std::optional<std::string>& path, std::uint64_t limit = defaultLimit,
                   std::optional<PrivateFile::Identity> analysed = std::nullopt);
    ~Trace() override;
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    void started(std::string_view path, std::uint64_t now) override;
    void line(std::string_view line, const LineVerdict& verdict, std::uint64_t now) override;
    void lostLine(bool overlong, std::uint64_t now) override;
    void sent(std::string_view command, std::uint64_t now) override;
    void expired(std::uint64_t lastReady, std::uint64_t now) override;
    void summary(std::uint64_t now) override;
    void ended(std::string_view error, std::uint64_t now) override;

    // Stamps each line with `stamp()` instead of the time of day (a recording's own time).
    void stampWith(std::function<std::string()> stamp) { stamp_ = std::move(stamp); }

    // The verdict's text, as the trace writes it after the line.
    static std::string describe(const LineVerdict& verdict, std::uint64_t now);

private:
    struct DeviceWindow {
        explicit DeviceWindow(PointerDevice of) : device(of) {}
        PointerDevice device;
        std::uint64_t reports = 0;
        // µs, of delivered reports: every one, or past latenessLimit every stride-th, so that a
        // window holds a bounded number whatever the rate.
        std::vector<std::int64_t> lateness;
        std::uint64_t stride = 1, seen = 0;
        std::optional<std::int64_t> largest;  // of all of them
        std::map<std::string, std::uint64_t> discards;
        void keep(std::int64_t late);
    };
    static constexpr std::size_t latenessLimit = 1 << 16;
    void write(std::string text);
    DeviceWindow* window(const std::optional<InputStreamRecord>& record);
    void count(const LineVerdict& verdict, std::uint64_t now);

    std::function<std::string()> stamp_;
    std::unique_ptr<OutputFile> file_;  // none for standard error
    std::optional<std::uint64_t> windowStart_;
    DeviceWindow devices_[2] = {DeviceWindow(PointerDevice::trackpad), DeviceWindow(PointerDevice::mouse)};
    std::map<std::string, std::uint64_t> streamDiscards_;  // those of no device
};

} // namespace corvane
