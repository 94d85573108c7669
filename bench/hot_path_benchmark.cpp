// The per-report hot path, part by part: parsing a console line into a record, the stream
// session's accept, the frame check, the trackpad frame encoding and the runtime's handling of
// one whole line. Each part has a floor beside it: a pass that only touches the same bytes
// (finding the line end and copying the bytes), so every figure reads as a multiple of it.
#include "CorvaneInput/bridge/BridgeSerialPort.h"
#include "CorvaneInput/stream/InputStreamSession.h"
#include "CorvaneInput/driver/NativeTrackpadDevice.h"
#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInput/stream/PointerFrame.h"
#include "CorvaneInputCLI/runtime/Runtime.h"
#include "CorvaneInputCLI/diagnosis/ConsoleRecording.h"
#include "CorvaneInputCLI/diagnosis/Trace.h"
#include "Pty.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace corvane;

namespace {

constexpr std::uint32_t token = 3735928559u;

// A trackpad report with two touching contacts: a 3-byte header and two 9-byte contacts.
constexpr const char* trackpadHex = "08a01f" "341278562030405001" "102030402131415102";
// A mouse report with one touching contact: a 13-byte header and one 8-byte contact.
constexpr const char* mouseHex = "00000000000000000000000000" "1020304050400130";

// The longest trackpad report: fifteen touching contacts, identifiers 0 to 14.
std::string fullTrackpadHex() {
    std::string hex = "000100";
    for (int id = 0; id < 15; ++id) hex += "241ab50330282040" + std::string("1") + "0123456789abcde"[id];
    return hex;
}

std::vector<std::uint8_t> bytesOf(const char* hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; hex[at] && hex[at + 1]; at += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex + at, 2), nullptr, 16)));
    return bytes;
}

std::string reportLine(std::uint32_t sequence, std::uint64_t time, std::uint8_t kind, std::uint8_t id, const char* hex,
                       std::uint32_t stream = token) {
    return InputStreamRecord::report(stream, sequence, time, kind, id, bytesOf(hex)).format();
}

std::string readyLine(std::uint64_t time, std::uint32_t sequence, std::uint32_t stream) {
    return InputStreamRecord::ready(stream, time, sequence).format();
}

// A line as the console delivers it: the bytes followed by LF, so the floor can look for it.
struct ConsoleBytes {
    explicit ConsoleBytes(std::string line) : text(std::move(line) + "\n") {}
    std::string_view line() const { return {text.data(), text.size() - 1}; }
    std::string text;
};

// The floor of a line: find its end, copy its bytes out.
void touchLine(const std::string& text, char* copy) {
    const void* end = std::memchr(text.data(), '\n', text.size());
    const auto length = static_cast<std::size_t>(static_cast<const char*>(end) - text.data());
    std::memcpy(copy, text.data(), length);
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
}

void lineFloor(benchmark::State& state, const std::string& text) {
    char copy[512];
    for (auto _ : state) touchLine(text, copy);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parseLine(benchmark::State& state, const std::string& text) {
    const ConsoleBytes bytes(text.substr(0, text.size() - 1));
    for (auto _ : state) {
        auto record = InputStreamRecord::parse(bytes.line());
        benchmark::DoNotOptimize(record);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

const std::string& trackpadText() {
    static const std::string text = reportLine(123456, 9876543210123ull, 2, 49, trackpadHex) + "\n";
    return text;
}
const std::string& mouseText() {
    static const std::string text = reportLine(123456, 9876543210123ull, 3, 18, mouseHex) + "\n";
    return text;
}

void BM_ParseTrackpad(benchmark::State& state) { parseLine(state, trackpadText()); }
void BM_ParseTrackpadFloor(benchmark::State& state) { lineFloor(state, trackpadText()); }
void BM_ParseMouse(benchmark::State& state) { parseLine(state, mouseText()); }
void BM_ParseMouseFloor(benchmark::State& state) { lineFloor(state, mouseText()); }

// The session on a clock of its own that moves 1 µs per record, the bridge's time in step
// with it; a ready record every 65536 records keeps the stream fresh, as the bridge's would.
void BM_SessionAccept(benchmark::State& state) {
    const auto payload = bytesOf(trackpadHex);
    InputStreamSession session(token);
    std::uint64_t host = 1000000;
    std::uint32_t sequence = 0;
    std::int64_t faults = 0;
    InputStreamRecord record = InputStreamRecord::report(token, 0, host, 2, 49, payload);
    for (auto _ : state) {
        if ((sequence & 0xFFFF) == 0)
            faults += session.accept(InputStreamRecord::ready(token, host, sequence), host).reset;
        record.sequence = sequence++;
        record.time = host;
        InputStreamUpdate update = session.accept(record, ++host);
        benchmark::DoNotOptimize(update);
        faults += update.reset || !update.record;
    }
    if (faults != 0) state.SkipWithError("the session refused records fed in step");
}

// What accept must at least do: hand a copy of the record back.
void BM_SessionAcceptFloor(benchmark::State& state) {
    const auto payload = bytesOf(trackpadHex);
    InputStreamRecord record = InputStreamRecord::report(token, 0, 1000000, 2, 49, payload);
    for (auto _ : state) {
        benchmark::DoNotOptimize(record);
        std::optional<InputStreamRecord> copy = record;
        benchmark::DoNotOptimize(copy);
    }
}

void BM_PointerFrameCheck(benchmark::State& state) {
    const auto payload = bytesOf(trackpadHex);
    for (auto _ : state) {
        benchmark::DoNotOptimize(payload.data());
        auto frame = PointerFrame::check(PointerDevice::trackpad, 49, payload);
        benchmark::DoNotOptimize(frame);
    }
}

void payloadFloor(benchmark::State& state, std::size_t extra) {
    const auto payload = bytesOf(trackpadHex);
    std::uint8_t copy[4 + ReportBytes::capacity];
    for (auto _ : state) {
        benchmark::DoNotOptimize(payload.data());
        std::memcpy(copy + extra, payload.data(), payload.size());
        benchmark::DoNotOptimize(copy);
        benchmark::ClobberMemory();
    }
}

void BM_PointerFrameCheckFloor(benchmark::State& state) { payloadFloor(state, 0); }

void BM_TrackpadEncode(benchmark::State& state) {
    const auto payload = bytesOf(trackpadHex);
    for (auto _ : state) {
        benchmark::DoNotOptimize(payload.data());
        auto command = NativeTrackpadDevice::encode(PointerFrame::trackpad(payload));
        benchmark::DoNotOptimize(command);
    }
}

// The report in words, as a trace adds it after the verdict of a report that passed.
void describeReport(benchmark::State& state, PointerDevice device, std::uint8_t id, const std::string& hex) {
    const auto payload = bytesOf(hex.c_str());
    for (auto _ : state) {
        benchmark::DoNotOptimize(payload.data());
        auto text = PointerFrame::describe(device, id, payload);
        benchmark::DoNotOptimize(text);
    }
}

void BM_DescribeTrackpad(benchmark::State& state) { describeReport(state, PointerDevice::trackpad, 49, trackpadHex); }
void BM_DescribeTrackpadFull(benchmark::State& state) {
    describeReport(state, PointerDevice::trackpad, 49, fullTrackpadHex());
}
void BM_DescribeMouse(benchmark::State& state) { describeReport(state, PointerDevice::mouse, 18, mouseHex); }

// The command bytes: four bytes of command and the payload copied behind them.
void BM_TrackpadEncodeFloor(benchmark::State& state) { payloadFloor(state, 4); }

// A virtual device that takes every payload and only counts it.
class CountingEndpoint : public PointerEndpoint {
public:
    void send(const PointerFrame& frame) override {
        ++sends;
        bytes += frame.payload().size();
    }
    void reset() override { ++resets; }
    std::int64_t sends = 0, resets = 0;
    std::size_t bytes = 0;
};

// Standard output goes to /dev/null while held, so the runtime's progress lines stay out of
// the benchmark's table.
class QuietOutput {
public:
    QuietOutput() : saved_(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietOutput() {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

// One runtime on a pseudo-terminal, combined input on and the stream ready. Lines come in
// batches stamped with the host clock at the batch's start (the bridge's clock runs in step
// with ours); each batch opens with a ready record, handled outside the timing.
void handleLines(benchmark::State& state, bool dryRun, RunObserver* observer = nullptr) {
    bench::Pty pty;
    CountingEndpoint* trackpad = nullptr;
    EndpointFactory endpoints{[&] {
                                  auto endpoint = std::make_unique<CountingEndpoint>();
                                  trackpad = endpoint.get();
                                  return endpoint;
                              },
                              [] { return std::make_unique<CountingEndpoint>(); }};
    constexpr std::size_t batchSize = 1024;
    std::vector<std::string> batch;
    std::uint32_t sequence = 0;
    std::unique_ptr<BridgeSerialPort> port;
    std::unique_ptr<Runtime> runtime;
    auto refill = [&] {
        const std::uint64_t now = platform::uptimeMicroseconds();
        runtime->handle(readyLine(now, sequence, runtime->forwarder().token()));
        batch.clear();
        for (std::size_t i = 0; i < batchSize; ++i)
            batch.push_back(reportLine(sequence++, now, 2, 49, trackpadHex, runtime->forwarder().token()));
    };
    {
        QuietOutput quiet;
        DeviceEndpoints devices = DeviceEndpoints::open(endpoints, dryRun);
        port = std::make_unique<BridgeSerialPort>(pty.path());
        runtime = std::make_unique<Runtime>(*port, std::move(devices),
                                            RunSettings{.dryRun = dryRun, .watchers = {observer}});
        runtime->handle("EVT capabilities combined=1");
        const std::uint64_t now = platform::uptimeMicroseconds();
        runtime->handle(readyLine(now, sequence, runtime->forwarder().token()));
        // Arms the trackpad: its first report holds nothing.
        runtime->handle(reportLine(sequence++, now, 2, 49, "000000", runtime->forwarder().token()));
        refill();
    }
    const std::int64_t reportsBefore = runtime->forwarder().reports();
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == batch.size()) {
            state.PauseTiming();
            refill();
            next = 0;
            state.ResumeTiming();
        }
        runtime->handle(batch[next++]);
    }
    const auto handled = static_cast<std::int64_t>(state.iterations());
    if (runtime->forwarder().interruptions() != 0 || runtime->forwarder().reports() - reportsBefore != handled)
        state.SkipWithError("the runtime did not take every line");
    else if (!dryRun && (!trackpad || trackpad->sends < handled))
        state.SkipWithError("the recording trackpad did not receive every report");
    pty.drain();
    QuietOutput quiet;  // the runtime's destruction prints nothing today, but stay tidy
    runtime.reset();
    port.reset();
}

void BM_HandleDryRun(benchmark::State& state) { handleLines(state, true); }
void BM_HandleRecordingDevice(benchmark::State& state) { handleLines(state, false); }
// The same dry run with a trace written to a file: one verdict line per report.
void BM_HandleTraced(benchmark::State& state) {
    const std::string path = "/tmp/corvane-bench-trace-" + std::to_string(getpid()) + ".txt";
    {
        Trace trace(path);
        handleLines(state, true, &trace);
    }
    std::remove(path.c_str());
}
// A recording to a file taking one report line per read, as the loop hands it over.
void BM_RecordLine(benchmark::State& state) {
    const std::string path = "/tmp/corvane-bench-record-" + std::to_string(getpid()) + ".txt";
    {
        ConsoleRecording recording(path, 0);
        recording.started("/dev/null", 0);
        const std::string line = trackpadText();
        std::uint64_t now = 0;
        for (auto _ : state) recording.received(line, ++now);
    }
    std::remove(path.c_str());
}
void BM_HandleFloor(benchmark::State& state) { lineFloor(state, trackpadText()); }

// Prints the usual table, then every part against its floor and the targets. The summary uses
// CPU time (the median when repeated), which a busy shared machine disturbs less than wall time.
class FloorReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median") continue;
            const std::string name = run.run_name.function_name;
            if (!aggregate && medians_.contains(name)) continue;
            (aggregate ? medians_ : times_)[name] =
                run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (auto& [name, ns] : medians_) times_[name] = ns;
        struct Row {
            const char* part;
            const char* run;
            const char* floor;
            double ratioTarget;  // 0: none
            double nsTarget;     // 0: none
        };
        const Row rows[] = {
            {"parse trackpad line (2 contacts)", "BM_ParseTrackpad", "BM_ParseTrackpadFloor", 5, 0},
            {"parse mouse line (1 contact)", "BM_ParseMouse", "BM_ParseMouseFloor", 0, 0},
            {"session accept (report)", "BM_SessionAccept", "BM_SessionAcceptFloor", 0, 0},
            {"PointerFrame::check (trackpad)", "BM_PointerFrameCheck", "BM_PointerFrameCheckFloor", 0, 0},
            {"NativeTrackpadDevice::encode", "BM_TrackpadEncode", "BM_TrackpadEncodeFloor", 0, 0},
            {"Runtime::handle, dry run", "BM_HandleDryRun", "BM_HandleFloor", 0, 1000},
            {"Runtime::handle, recording device", "BM_HandleRecordingDevice", "BM_HandleFloor", 0, 1000},
            {"Runtime::handle, dry run, trace file", "BM_HandleTraced", "BM_HandleFloor", 0, 0},
            {"PointerFrame::describe, 2 contacts", "BM_DescribeTrackpad", "BM_PointerFrameCheckFloor", 0, 0},
            {"PointerFrame::describe, 15 contacts", "BM_DescribeTrackpadFull", "BM_PointerFrameCheckFloor", 0, 0},
            {"PointerFrame::describe, mouse", "BM_DescribeMouse", "BM_PointerFrameCheckFloor", 0, 0},
            {"ConsoleRecording, one line a read", "BM_RecordLine", "BM_HandleFloor", 0, 0},
        };
        std::printf("\n%-36s %10s %10s %8s  %s\n", "part (per report line)", "ns", "floor ns", "ratio", "target");
        for (const Row& row : rows) {
            auto part = times_.find(row.run);
            auto floor = times_.find(row.floor);
            if (part == times_.end() || floor == times_.end()) continue;
            const double ratio = part->second / floor->second;
            std::string target = "-";
            if (row.ratioTarget > 0)
                target = std::string(ratio <= row.ratioTarget ? "met" : "MISSED") + " (within " +
                         std::to_string(static_cast<int>(row.ratioTarget)) + "x floor)";
            if (row.nsTarget > 0)
                target = std::string(part->second < row.nsTarget ? "met" : "MISSED") + " (under " +
                         std::to_string(static_cast<int>(row.nsTarget)) + " ns)";
            std::printf("%-36s %10.1f %10.1f %7.1fx  %s\n", row.part, part->second, floor->second, ratio,
                        target.c_str());
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> times_;
    std::map<std::string, double> medians_;
};

} // namespace

BENCHMARK(BM_ParseTrackpad);
BENCHMARK(BM_ParseTrackpadFloor);
BENCHMARK(BM_ParseMouse);
BENCHMARK(BM_ParseMouseFloor);
BENCHMARK(BM_SessionAccept);
BENCHMARK(BM_SessionAcceptFloor);
BENCHMARK(BM_PointerFrameCheck);
BENCHMARK(BM_PointerFrameCheckFloor);
BENCHMARK(BM_TrackpadEncode);
BENCHMARK(BM_TrackpadEncodeFloor);
BENCHMARK(BM_DescribeTrackpad);
BENCHMARK(BM_DescribeTrackpadFull);
BENCHMARK(BM_DescribeMouse);
BENCHMARK(BM_HandleDryRun);
BENCHMARK(BM_HandleRecordingDevice);
BENCHMARK(BM_HandleTraced);
BENCHMARK(BM_RecordLine);
BENCHMARK(BM_HandleFloor);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    FloorReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
