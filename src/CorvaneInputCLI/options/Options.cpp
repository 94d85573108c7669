#include "CorvaneInputCLI/options/Options.h"

#include "CorvaneInputCLI/options/OptionTable.h"
#include "CorvaneInputCLI/process/RuntimeError.h"
#include "CorvaneInputCLI/runtime/TypedCommands.h"

namespace corvane {

namespace {

// A size in decimal megabytes, 0 for no limit.
std::optional<std::uint64_t> megabytes(const std::string& text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text) * 1'000'000;
}

// "-" names no file here: the trace without a file goes to standard error, and a recording
// needs one.
RuntimeError notAFile(std::string_view option) {
    return RuntimeError(std::string(option) + " takes a file, and \"-\" is none; give a path such as /dev/stdout.");
}

Options::Mode modeEndingParsing(OptionId id) {
    switch (id) {
    case OptionId::version: return Options::Mode::version;
    case OptionId::listBridges: return Options::Mode::listBridges;
    default: return Options::Mode::help;
    }
}

// The option's argument, taken from `arguments` after `i`, which moves past it.
std::optional<std::string> takeArgument(const OptionSpec& option, const std::vector<std::string>& arguments,
                                        std::size_t& i) {
    const bool more = i + 1 < arguments.size();
    switch (option.argument) {
    case OptionSpec::Argument::none: return std::nullopt;
    case OptionSpec::Argument::required:
        if (!more) throw RuntimeError(std::string(option.missing));
        return arguments[++i];
    case OptionSpec::Argument::optional:
        if (more && (arguments[i + 1] == "-" || !arguments[i + 1].starts_with("-"))) return arguments[++i];
        return std::nullopt;
    }
    return std::nullopt;
}

// What an option of the table does to the options so far.
void apply(const OptionSpec& option, std::optional<std::string> value, Options& options) {
    switch (option.id) {
    case OptionId::port: options.port = std::move(value); break;
    case OptionId::pair:
        if (!isPairKind(*value)) throw RuntimeError("Unknown pairing kind.");
        options.pair = std::move(value);
        break;
    case OptionId::dryRun: options.dryRun = true; break;
    case OptionId::service: options.mode = Options::Mode::service; break;
    case OptionId::nativeTrackpad: break;  // the native trackpad is always used
    case OptionId::trace:
        if (value == "-") throw notAFile(option.name);
        options.trace = true;
        options.traceFile = std::move(value);
        break;
    case OptionId::record:
        if (value == "-") throw notAFile(option.name);
        options.record = std::move(value);
        break;
    case OptionId::recordLimit:
    case OptionId::traceLimit: {
        const auto limit = megabytes(*value);
        if (!limit) throw RuntimeError(std::string(option.missing));
        (option.id == OptionId::recordLimit ? options.recordLimit : options.traceLimit) = limit;
        break;
    }
    case OptionId::analyze: options.analyze = std::move(value); break;
    case OptionId::html: options.html = std::move(value); break;
    default: break;
    }
}

} // namespace

Options parseOptions(const std::vector<std::string>& arguments) {
    if (arguments.empty()) throw RuntimeError("Specify --port; use --help for usage.");
    if (const OptionSpec* first = findOption(arguments.front()); first && first->place == OptionSpec::Place::first)
        return Options{.mode = Options::Mode::inspect};
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const OptionSpec* option = findOption(arguments[i]);
        if (!option || option->place != OptionSpec::Place::anywhere)
            throw RuntimeError("Unknown argument. Use --help.");
        if (option->endsParsing) {
            if (option->standsLast && i + 1 < arguments.size())
                throw RuntimeError(std::string(option->name) + " takes nothing after it, not \"" + arguments[i + 1] +
                                   "\"; use --help.");
            return Options{.mode = modeEndingParsing(option->id)};
        }
        apply(*option, takeArgument(*option, arguments, i), options);
    }
    const bool service = options.mode == Options::Mode::service;
    if (options.analyze && (service || options.port || options.pair || options.record))
        throw RuntimeError("--analyze reads a recording; it takes no --port, --service, --pair or --record.");
    if (options.html && !options.analyze) throw RuntimeError("--html draws an analysis; use it with --analyze.");
    if (service && options.pair) throw RuntimeError("--service does not pair; use the setup app.");
    if (!service && !options.port && !options.analyze) throw RuntimeError("Specify --port; use --help for usage.");
    // A limit of nothing is a mistake worth saying, not a setting to ignore.
    if (options.recordLimit && !options.record) throw RuntimeError("--record-limit needs --record FILE.");
    if (options.traceLimit && !options.traceFile) throw RuntimeError("--trace-limit needs --trace FILE.");
    if (options.analyze) options.mode = Options::Mode::analyze;
    return options;
}

} // namespace corvane
