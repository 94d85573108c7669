/*
 * Sorts a typed line by exact, case-sensitive matching, so "pair mouse" becomes a pair command,
 * while "pair mouse " with a trailing space ends up unknown.
 */
#include "CorvaneInputCLI/runtime/TypedCommands.h"

namespace corvane {

bool isPairKind(std::string_view kind) { return kind == "keyboard" || kind == "trackpad" || kind == "mouse"; }

TypedCommand TypedCommand::sort(std::string text) {
    using Kind = TypedCommand::Kind;
    // This view reads the storage of text, so it must not be used once text is moved into the
    // result.
    const std::string_view command(text);
    Kind kind = Kind::unknown;
    if (command.empty())
        kind = Kind::none;
    else if (command == "quit")
        kind = Kind::quit;
    else if (command.starts_with("pair ") && isPairKind(command.substr(5)))
        kind = Kind::pair;
    else if ((command.starts_with("cancel ") && isPairKind(command.substr(7))) || command == "s" || command == "y" ||
             command == "n" || (command.size() == 1 && command[0] >= '1' && command[0] <= '8'))
        kind = Kind::forward;
    return {kind, std::move(text)};
}

} // namespace corvane
