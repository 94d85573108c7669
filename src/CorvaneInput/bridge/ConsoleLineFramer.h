#pragma once
#include "CorvaneInput/base/Utf8.h"

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Console bytes into text lines, without a descriptor: a line ends at LF (a CR just before it
// is dropped) and may hold 511 bytes. A line that grows past that, or is not UTF-8, never
// becomes a line; `broken` hears of it, an overlong one as soon as its 512th byte arrives,
// so that a reader can react before the line ends.
class ConsoleLineFramer {
public:
    static constexpr std::size_t lineLimit = 511;

    // Calls line(std::string_view) for each complete line and broken() for each lost one, in
    // the order they happen. The partial line stays for the next call.
    template <typename Line, typename Broken>
    void feed(std::string_view bytes, Line&& line, Broken&& broken) {
        for (char byte : bytes) {
            if (byte == '\n') {
                if (overlong_) {
                    overlong_ = false;
                    continue;
                }
                if (!incoming_.empty() && incoming_.back() == '\r') incoming_.pop_back();
                // Cleared before handing the line on: the callee may throw, and the next line
                // must start empty either way.
                std::string complete;
                complete.swap(incoming_);
                if (isValidUtf8(complete)) {
                    line(std::string_view(complete));
                } else {
                    broken();
                }
                complete.clear();
                incoming_.swap(complete);  // keeps its storage
            } else if (overlong_) {
                continue;
            } else if (incoming_.size() >= lineLimit) {
                incoming_.clear();
                overlong_ = true;
                broken();
            } else {
                incoming_.push_back(byte);
            }
        }
    }

    // Appends the complete lines to `lines`; lost lines go silently.
    void feed(std::string_view bytes, std::vector<std::string>& lines) {
        feed(bytes, [&](std::string_view text) { lines.emplace_back(text); }, [] {});
    }

    // The bytes of the line being received.
    const std::string& partial() const { return incoming_; }
    // The line being received grew too long and is being skipped up to its LF.
    bool discarding() const { return overlong_; }

private:
    std::string incoming_;
    bool overlong_ = false;
};

} // namespace corvane
