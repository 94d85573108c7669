#include "support/FakeConsole.h"

#include "CorvaneInput/base/Hex.h"

#include <algorithm>

namespace corvane::testing {

void FakeConsole::deliverLine(std::string_view line) {
    pending_.append(line);
    pending_.push_back('\n');
}

std::vector<std::string> FakeConsole::takeSent() {
    std::vector<std::string> fresh(sent_.begin() + static_cast<std::ptrdiff_t>(taken_), sent_.end());
    taken_ = sent_.size();
    return fresh;
}

std::size_t FakeConsole::count(std::string_view command) const {
    return static_cast<std::size_t>(std::count(sent_.begin(), sent_.end(), command));
}

ConsolePort::Standing FakeConsole::read(ConsoleReader& reader, int) {
    std::string bytes;
    bytes.swap(pending_);
    if (!bytes.empty()) {
        reader.received(bytes);
        framer_.feed(bytes, [&](std::string_view line) { reader.line(line); },
                     [&] { reader.lost(framer_.discarding()); });
    }
    return end_;
}

void FakeConsole::send(std::string_view line) {
    sent_.emplace_back(line);
    if (onSent) onSent(sent_.back());
}

void FakeConsole::finish(std::string_view lines) {
    finished_ = true;
    for (;;) {
        const std::size_t end = lines.find('\n');
        send(lines.substr(0, end));
        if (end == std::string_view::npos) return;
        lines.remove_prefix(end + 1);
    }
}

void RecordingEndpoint::send(const PointerFrame& frame) { note_(name_ + " send " + hexText(frame.payload())); }

void RecordingEndpoint::reset() { note_(name_ + " reset"); }

EndpointFactory recordingEndpoints(const EndpointNote& note, bool withMouse) {
    EndpointFactory factory{[note] { return std::make_unique<RecordingEndpoint>("trackpad", note); }, {}};
    if (withMouse) factory.mouse = [note] { return std::make_unique<RecordingEndpoint>("mouse", note); };
    return factory;
}

EndpointFactory recordingEndpoints(const std::shared_ptr<EndpointLog>& log) {
    return recordingEndpoints([log](std::string done) { log->push_back(std::move(done)); });
}

ConsoleRun::ConsoleRun(RunSettings settings, std::string path)
    : console(std::move(path)),
      runtime_(console, DeviceEndpoints::open(recordingEndpoints(endpoints), settings.dryRun), std::move(settings)) {}

} // namespace corvane::testing
