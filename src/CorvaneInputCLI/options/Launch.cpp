// The hand-over of the parsed command line to exactly one mode.
#include "CorvaneInput/bridge/BridgeSerialPort.h"
#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInputCLI/diagnosis/Analyze.h"
#include "CorvaneInputCLI/diagnosis/ConsoleRecording.h"
#include "CorvaneInputCLI/options/Help.h"
#include "CorvaneInputCLI/options/Options.h"
#include "CorvaneInputCLI/inspection/Inspect.h"
#include "CorvaneInputCLI/inspection/ListBridges.h"
#include "CorvaneInputCLI/process/Failure.h"
#include "CorvaneInputCLI/output/PrivateFile.h"
#include "CorvaneInputCLI/process/StopSignal.h"
#include "CorvaneInputCLI/output/StandardStreams.h"
#include "CorvaneInputCLI/options/Launch.h"
#include "CorvaneInputCLI/runtime/Runtime.h"
#include "CorvaneInputCLI/service/Service.h"
#include "CorvaneInputCLI/diagnosis/Trace.h"

#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

namespace corvane {

namespace {

// Runs the mode the arguments ask for. Throws the error that ends it.
int runMode(const std::vector<std::string>& arguments) {
    const Options options = parseOptions(arguments);
    switch (options.mode) {
    case Options::Mode::inspect: inspect(arguments); return 0;
    case Options::Mode::help: writeHelp(); return 0;
    case Options::Mode::version: writeVersion(); return 0;
    case Options::Mode::listBridges: return listBridges();
    case Options::Mode::foreground:
    case Options::Mode::service:
    case Options::Mode::analyze: break;
    }

    std::unique_ptr<Trace> trace;
    std::unique_ptr<ConsoleRecording> recording;
    // An analysis never writes over the recording it reads.
    const auto analysed =
        options.mode == Options::Mode::analyze ? PrivateFile::Identity::of(*options.analyze) : std::nullopt;
    // The service opens them only once the state directory is its own: a second one must not
    // truncate the files of the one already running.
    const auto openWatchers = [&] {
        if (options.trace)
            trace = std::make_unique<Trace>(options.traceFile, options.traceLimit.value_or(Trace::defaultLimit),
                                            analysed);
        if (options.record)
            recording = std::make_unique<ConsoleRecording>(*options.record,
                                                           options.recordLimit.value_or(ConsoleRecording::defaultLimit),
                                                           options.mode == Options::Mode::service);
        return RunWatchers{trace.get(), recording.get()};
    };

    if (options.mode == Options::Mode::analyze) {
        (void)openWatchers();
        // Opened first, so that a page that cannot be written is told before a long analysis.
        std::optional<PrivateFile> page;
        if (options.html) page.emplace(*options.html, "report", analysed);
        return analyze(*options.analyze, trace.get(), page ? &*page : nullptr, options.html.value_or(""));
    }

    if (options.mode == Options::Mode::service) {
        serve(options.port, options.dryRun, openWatchers);
        return 0;
    }
    const RunWatchers watchers = openWatchers();
    // The devices first, so that a missing driver is told before the console is taken.
    DeviceEndpoints devices = DeviceEndpoints::open(EndpointFactory::native(), options.dryRun);
    // Before the console is opened: a stop during its ownership check must still end the run
    // through the clean-up that clears the console's exclusive mode.
    installStopHandlers();
    BridgeSerialPort port(*options.port);
    Runtime runtime(port, std::move(devices), {.dryRun = options.dryRun, .pair = options.pair, .watchers = watchers});
    (void)runtime.run();
    return 0;
}

} // namespace

int launch(int argc, char** argv) {
    // The standard streams keep their flags: diagnostic() never waits for them instead.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = 1;
    try {
        status = runMode(arguments);
    } catch (const std::exception& error) {
        for (const std::string& line : Failure::of(error).lines()) diagnostic(line, true);
    }
    finishStandardOutput();
    return status;
}

} // namespace corvane
