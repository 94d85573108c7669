#pragma once
// The commands a user types on standard input for the bridge: framed into lines of at most 80
// printable bytes, and sorted into what the run does with them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// "keyboard", "trackpad" or "mouse": the kinds the bridge can pair, matched exactly.
bool isPairKind(std::string_view kind);

struct TypedCommand {
    enum class Kind : std::uint8_t {
        none,     // an empty line
        quit,     // ends the run
        pair,     // "pair KIND": passed on, and the pairing is the run's to cancel at its end
        forward,  // passed on as it is: "s", "cancel KIND", "1" to "8", "y", "n"
        unknown,  // answered with the list of commands
    };
    Kind kind = Kind::none;
    std::string text;

    static TypedCommand sort(std::string text);
    // The device a "pair KIND" command names.
    std::string_view pairKind() const { return std::string_view(text).substr(5); }
};

class TypedCommandFramer {
public:
    static constexpr std::size_t lineLimit = 80;

    // Calls each(TypedCommand) for every line that `bytes` completes; control bytes other than
    // CR and LF, and bytes past the limit, are dropped.
    template <typename Each>
    void feed(std::string_view bytes, Each&& each) {
        for (char c : bytes) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte == '\r' || byte == '\n') {
                std::string command;
                command.swap(line_);
                each(TypedCommand::sort(std::move(command)));
            } else if (byte >= 0x20 && byte <= 0x7E && line_.size() < lineLimit) {
                line_.push_back(c);
            }
        }
    }

private:
    std::string line_;
};

} // namespace corvane
