// The command line: usage, option parsing and the hand-over to exactly one mode.
#include "CorvaneInput/bridge/BridgeSerialPort.h"
#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInputCLI/diagnosis/Analyze.h"
#include "CorvaneInputCLI/diagnosis/ConsoleRecording.h"
#include "CorvaneInputCLI/options/Help.h"
#include "CorvaneInputCLI/inspection/Inspect.h"
#include "CorvaneInputCLI/inspection/ListBridges.h"
#include "CorvaneInputCLI/process/Failure.h"
#include "CorvaneInputCLI/process/Process.h"
#include "CorvaneInputCLI/runtime/Runtime.h"
#include "CorvaneInputCLI/service/Service.h"
#include "CorvaneInputCLI/diagnosis/Trace.h"

#include <memory>
#include <unistd.h>
#include <vector>

namespace corvane {

namespace {


struct Options {
    bool dryRun = false;
    bool service = false;
    std::optional<std::string> port;
    std::optional<std::string> pair;
    bool trace = false;
    std::optional<std::string> traceFile;  // standard error without one
    std::optional<std::string> record;
    std::optional<std::string> analyze;
    std::optional<std::string> html;
    std::optional<std::uint64_t> recordLimit;
    std::optional<std::uint64_t> traceLimit;
};

// A size in decimal megabytes, 0 for no limit.
std::optional<std::uint64_t> megabytes(const std::string& text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text) * 1'000'000;
}

// "-" names no file here: the trace without a file goes to standard error, and a recording
// needs one.
RuntimeError notAFile(const std::string& option) {
    return RuntimeError(option + " takes a file, and \"-\" is none; give a path such as /dev/stdout.");
}

// Runs the mode the arguments ask for. Throws the error that ends it.
int runMode(const std::vector<std::string>& arguments) {
    if (arguments.empty()) throw RuntimeError("Specify --port; use --help for usage.");
    if (arguments.front() == "--driver-status" || arguments.front() == "--inspect") {
        inspect(arguments);
        return 0;
    }
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            writeHelp();
            return 0;
        } else if (argument == "--version") {
            writeVersion();
            return 0;
        } else if (argument == "--list-bridges") {
            return listBridges();
        } else if (argument == "--port") {
            if (i + 1 >= arguments.size()) throw RuntimeError("--port needs a path.");
            options.port = arguments[++i];
        } else if (argument == "--pair") {
            if (i + 1 >= arguments.size()) throw RuntimeError("--pair needs a device kind.");
            if (!isPairKind(arguments[++i])) throw RuntimeError("Unknown pairing kind.");
            options.pair = arguments[i];
        } else if (argument == "--dry-run") {
            options.dryRun = true;
        } else if (argument == "--native-trackpad") {
            // Accepted for older launch scripts; the native trackpad is always used.
        } else if (argument == "--service") {
            options.service = true;
        } else if (argument == "--trace") {
            // The file is optional; an argument that starts with "-" is the next option.
            options.trace = true;
            options.traceFile.reset();
            if (i + 1 < arguments.size() && arguments[i + 1] == "-") throw notAFile(argument);
            if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("-")) options.traceFile = arguments[++i];
        } else if (argument == "--analyze") {
            if (i + 1 >= arguments.size()) throw RuntimeError("--analyze needs a recording.");
            options.analyze = arguments[++i];
        } else if (argument == "--html") {
            if (i + 1 >= arguments.size()) throw RuntimeError("--html needs a file.");
            options.html = arguments[++i];
        } else if (argument == "--record") {
            if (i + 1 >= arguments.size()) throw RuntimeError("--record needs a file.");
            if (arguments[i + 1] == "-") throw notAFile(argument);
            options.record = arguments[++i];
        } else if (argument == "--record-limit" || argument == "--trace-limit") {
            auto limit = i + 1 < arguments.size() ? megabytes(arguments[++i]) : std::nullopt;
            if (!limit) throw RuntimeError(argument + " needs a size in MB (0 for none).");
            (argument == "--record-limit" ? options.recordLimit : options.traceLimit) = *limit;
        } else {
            throw RuntimeError("Unknown argument. Use --help.");
        }
    }
    if (options.analyze && (options.service || options.port || options.pair || options.record))
        throw RuntimeError("--analyze reads a recording; it takes no --port, --service, --pair or --record.");
    if (options.html && !options.analyze) throw RuntimeError("--html draws an analysis; use it with --analyze.");
    if (options.service && options.pair) throw RuntimeError("--service does not pair; use the setup app.");
    if (!options.service && !options.port && !options.analyze)
        throw RuntimeError("Specify --port; use --help for usage.");
    // A limit of nothing is a mistake worth saying, not a setting to ignore.
    if (options.recordLimit && !options.record) throw RuntimeError("--record-limit needs --record FILE.");
    if (options.traceLimit && !options.traceFile) throw RuntimeError("--trace-limit needs --trace FILE.");

    std::unique_ptr<Trace> trace;
    std::unique_ptr<ConsoleRecording> recording;
    // The service opens them only once the state directory is its own: a second one must not
    // truncate the files of the one already running.
    const auto openWatchers = [&] {
        if (options.trace)
            trace = std::make_unique<Trace>(options.traceFile, options.traceLimit.value_or(Trace::defaultLimit));
        if (options.record)
            recording = std::make_unique<ConsoleRecording>(*options.record,
                                                           options.recordLimit.value_or(ConsoleRecording::defaultLimit));
        return RunWatchers{trace.get(), recording.get()};
    };

    if (options.analyze) {
        (void)openWatchers();
        analyze(*options.analyze, trace.get(), options.html);
        return 0;
    }

    if (options.service) {
        serve(options.port, options.dryRun, openWatchers);
        return 0;
    }
    const RunWatchers watchers = openWatchers();
    // The devices first, so that a missing driver is told before the console is taken.
    DeviceEndpoints devices = DeviceEndpoints::open(EndpointFactory::native(), options.dryRun);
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
