/*
 * Plays recorded bytes through the same framing a live console would need, and splits the run's
 * closing text into single commands for the sent_ callback.
 */
#include "CorvaneInputCLI/diagnosis/OfflineConsole.h"

namespace corvane {

ConsolePort::Standing OfflineConsole::read(ConsoleReader& reader, int) {
    std::string bytes;
    bytes.swap(pending_);
    if (bytes.empty()) return Standing::open;
    reader.received(bytes);
    framer_.feed(bytes, [&](std::string_view line) { reader.line(line); },
                 [&] { reader.lost(framer_.discarding()); });
    return Standing::open;
}

void OfflineConsole::finish(std::string_view lines) {
    for (;;) {
        const std::size_t end = lines.find('\n');
        // Without a newline end is npos, so substr takes the whole remainder.
        sent_(lines.substr(0, end));
        if (end == std::string_view::npos) return;
        lines.remove_prefix(end + 1);
    }
}

} // namespace corvane
