#pragma once
// A recording of everything a run reads from and writes to the bridge console, with times in
// microseconds, in the text form of CorvaneInput/ConsoleRecord.h. It watches the run like a
// trace, and one recording may span the many runs of the service. It stops, with one message, at its size limit or on a failed write;
// the helper goes on either way.
#include "CorvaneInput/bridge/ConsoleRecord.h"
#include "CorvaneInputCLI/diagnosis/RunObserver.h"
#include "CorvaneInputCLI/output/OutputFile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class ConsoleRecording : public RunObserver {
public:
    static constexpr std::uint64_t defaultLimit = 100'000'000;  // bytes; about an hour at 250 reports/s

    // Creates or truncates the file (see OutputFile for which it takes). Throws RuntimeError
    // when it cannot be used. The limit, 0 for none, holds to the byte, closing note included.
    // `byService` says in the header that the service made it.
    ConsoleRecording(const std::string& path, std::uint64_t limit = defaultLimit, bool byService = false);
    ~ConsoleRecording() override;
    ConsoleRecording(const ConsoleRecording&) = delete;
    ConsoleRecording& operator=(const ConsoleRecording&) = delete;

    // The console opened: "@ open PATH".
    void started(std::string_view console, std::uint64_t now) override;
    void received(std::string_view bytes, std::uint64_t now) override;
    // One or more lines, LF between them, as handed to the console.
    void sent(std::string_view text, std::uint64_t now) override;
    // The run let the console go: what is left of a line, then "@ close", with the reason the
    // run ended when it gives one, so that an analysis can tell it.
    void ended(std::string_view error, std::uint64_t now) override;
    // The verdicts are the analysis's to make again.
    void line(std::string_view, const LineVerdict&, std::uint64_t) override {}
    void lostLine(bool, std::uint64_t) override {}
    void expired(std::uint64_t, std::uint64_t) override {}
    void summary(std::uint64_t) override {}

    bool recording() const;
    std::uint64_t size() const;

private:
    void event(std::uint64_t now, record::Direction direction, std::string_view text);
    void write(const std::string& bytes);

    std::unique_ptr<OutputFile> file_;
    bool started_ = false;
    std::uint64_t start_ = 0;
    std::string partial_;  // bytes read after the last LF
};

} // namespace corvane
