#pragma once
// The per-user state directory the helper shares with the setup app: where it is, what its
// files are called, when it is unfit to use, and how its files are written and read. Every
// path into the directory comes from here. Writers replace files as a whole, so a reader in
// the other process never sees a part of one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace corvane::StateDirectory {

inline constexpr std::string_view statusName = "input-helper.json";
inline constexpr std::string_view holdName = "console-hold";
inline constexpr std::string_view relayName = "console.sock";
inline constexpr std::string_view logName = "input-helper.log";

// CORVANE_STATE_DIR, else "Corvane" in the user's Application Support directory. Computed
// afresh on every call; never created here.
std::string path();
// path() joined with each file's name.
std::string statusFile();
std::string holdFile();
std::string relaySocket();
std::string logFile();

// `name` inside `directory`.
std::string join(const std::string& directory, std::string_view name);
// Creates the directory that holds `path` (private: 0700), with its parents; failures are
// ignored.
void createParent(const std::string& path);
// Replaces the file at `path` as a whole, creating its directory first: a reader sees the
// old content or the new, never a part. Only into a directory of this user's, not through a
// link where its parent is not this user's alone. False when anything failed; nothing is left
// behind.
bool replaceAtomically(const std::string& path, std::string_view bytes);
// The whole content of a regular file; none when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
// The same for a regular file of this user's of at most `limit` bytes; none for anything
// longer (only that much more is ever read) or owned by someone else. `modified`, when given,
// gets the file's modification time in seconds since the epoch.
std::optional<std::string> readOwnFile(const std::string& path, std::size_t limit, std::int64_t* modified = nullptr);
// Why the state directory must not be used, or none when it may: it must belong to this user
// and be writable by nobody else, or anyone could plant a hold, a socket or a status in it; and
// where its own parent is not this user's alone, it must not be a link, which anyone could have
// put there. A missing directory is created first, private. One that cannot exist (a file is in
// the way, or nobody can write its parent) is no danger: nothing can be written into it by anyone.
std::optional<std::string> directoryRefusal(const std::string& directory);
// The same, judged on the descriptor it opens, which `fd` gets when the directory may be used
// (-1 otherwise): what was judged is what is used, whatever its name leads to meanwhile.
// Nothing is created.
std::optional<std::string> openChecked(const std::string& directory, int& fd);
// What `directory` names now, as openChecked would reach it; false when nothing.
bool lookUp(const std::string& directory, struct stat& found);

} // namespace corvane::StateDirectory
