#pragma once
// One run of the helper on one bridge console: the foreground loop and the handling of
// every console line.
#include "CorvaneInput/BridgeSerialPort.h"
#include "CorvaneInput/ConsoleRelay.h"
#include "CorvaneInput/InputProtocol.h"
#include "CorvaneInput/NativeTrackpadDevice.h"
#include "CorvaneInput/PointerFrame.h"
#include "CorvaneInputCLI/RunObserver.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane {

// Where the runtime gets its virtual devices; tests substitute recording endpoints.
struct EndpointFactory {
    std::function<std::unique_ptr<PointerEndpoint>()> trackpad;
    std::function<std::unique_ptr<PointerEndpoint>()> mouse;
    // The driver's own endpoints.
    static EndpointFactory native();
};

class Runtime {
public:
    // Creates the virtual devices (unless dry run), then opens the port. Throws the error of
    // the virtual trackpad or of the port unchanged.
    Runtime(const std::string& path, bool dryRun, std::optional<std::string> pair, ConsoleRelay* relay,
            const EndpointFactory& endpoints = EndpointFactory::native());
    ~Runtime();

    // A trace and a recording that watch the run; set before `run`.
    void watch(const RunWatchers& watchers) {
        observer_ = watchers.observer;
        recording_ = watchers.recording;
    }

    // Under the service: called about once a second while the run goes on, to keep what the
    // service publishes in place; what it throws ends the run.
    void keepEverySecond(std::function<void()> keeper) { keeper_ = std::move(keeper); }

    // Runs until quit, a stop signal or a failure; the clean-up has run either way.
    void run();
    bool quitRequested() const { return quit_; }

    // Handles one console line (without its terminator).
    void handle(std::string_view line);
    void resetInput();
    void renewStream();

    // Counters, for the summary lines and for tests.
    std::int64_t reports() const { return reports_; }
    std::int64_t nativeReports() const { return nativeReports_; }
    std::int64_t interruptions() const { return interruptions_; }
    std::uint32_t token() const { return stream_.token(); }
    bool combined() const { return combined_; }
    bool trackpadArmed() const { return nativeArmed_; }
    bool mouseArmed() const { return mouseArmed_; }
    bool hasMouse() const { return nativeMouse_ != nullptr; }

private:
    void readSerial();
    void readCommands();
    void interruptLine();
    // The parts of `handle`: an input-stream line, and a report the session delivered.
    void handleInput(std::string_view line, std::uint64_t now);
    void handleReport(std::string_view line, const InputStreamRecord& accepted, std::uint64_t now);
    // Tells the trace, if any, the verdict on a line.
    void observe(std::string_view line, const LineVerdict& verdict, std::uint64_t now);
    void letGo(PointerDevice device);
    void cleanUp(std::string_view failure = {});
    void send(std::string_view command);
    // Tells the recording and the trace of one command handed to the console.
    void noteSent(std::string_view command, std::uint64_t when);
    void publishRunning();
    static std::uint32_t drawToken();

    // Declaration order matters: the devices outlive nothing they depend on, and the port
    // is opened after them.
    std::unique_ptr<PointerEndpoint> nativeTrackpad_;
    std::unique_ptr<PointerEndpoint> nativeMouse_;
    BridgeSerialPort port_;
    std::string path_;
    ConsoleRelay* relay_;
    BridgeStatusCache status_;
    bool dryRun_;
    bool nativeArmed_ = false;
    bool mouseArmed_ = false;
    std::optional<std::uint64_t> nativeLastTime_;
    std::optional<std::uint64_t> mouseLastTime_;
    std::int64_t nativeReports_ = 0;
    InputStreamSession stream_;
    ConsoleLineFramer serialLine_;
    std::string commandLine_;
    bool stdinOpen_ = true;
    bool combined_ = false;
    bool announced_ = false;
    std::optional<std::string> pairKind_;
    std::optional<std::string> requestedPair_;
    std::int64_t reports_ = 0;
    std::int64_t interruptions_ = 0;
    bool quit_ = false;
    std::uint64_t lastAnswer_ = 0;
    std::optional<bool> trackpadLinked_;
    std::optional<bool> mouseLinked_;
    std::uint64_t lastReport_ = 0;
    std::uint64_t linkAsked_ = 0;
    RunObserver* observer_ = nullptr;
    ConsoleRecording* recording_ = nullptr;
    std::function<void()> keeper_;
};

} // namespace corvane
