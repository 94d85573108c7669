#pragma once
// Coordination with the setup app through the state directory: the published helper status,
// the setup app's console hold, and discovery of connected bridges.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct HelperStatus {
    enum class State { searching, consoleBusy, connecting, yielded, otherFirmware, noDriver, refused, running };
    static const char* stateName(State state);
    static std::optional<State> stateFromName(std::string_view name);

    State state = State::searching;
    std::string detail;
    std::int32_t pid = 0;
    std::optional<bool> trackpad;
    std::optional<bool> mouse;
    std::optional<bool> mouseDriver;
    std::optional<std::string> port;
    std::optional<std::string> relay;

    bool operator==(const HelperStatus&) const = default;

    // CORVANE_STATE_DIR, else "Corvane" in the user's Application Support directory.
    // Computed afresh on every call; never created here.
    static std::string directory();
    // directory() joined with "input-helper.json".
    static std::string url();

    // Compact JSON; optional fields left out when absent.
    std::string toJson() const;
    // None when the text is not a valid status document.
    static std::optional<HelperStatus> fromJson(std::string_view text);

    // Atomic replacement; false when it failed, so that a caller can try again later.
    bool write(const std::string& path) const;
    // None unless the file holds a valid status of a live process.
    static std::optional<HelperStatus> read(const std::string& path);
};

// True when kill(pid, 0) succeeds or fails with EPERM.
bool processIsAlive(std::int32_t pid);

// Shared by everything that writes into the state directory.
namespace stateFiles {
// `name` inside `directory`.
std::string join(const std::string& directory, std::string_view name);
// Creates the directory that holds `path` (private: 0700), with its parents; failures are
// ignored.
void createParent(const std::string& path);
// Replaces the file at `path` as a whole, creating its directory first: a reader sees the
// old content or the new, never a part. False when anything failed; nothing is left behind.
bool replaceAtomically(const std::string& path, std::string_view bytes);
// The whole content of a regular file; none when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
// The same for a regular file of this user's of at most `limit` bytes; none for anything
// longer (only that much more is ever read) or owned by someone else. `modified`, when given,
// gets the file's modification time in seconds since the epoch.
std::optional<std::string> readOwnFile(const std::string& path, std::size_t limit, std::int64_t* modified = nullptr);
// Why the state directory must not be used, or none when it may: it must belong to this user
// and be writable by nobody else, or anyone could plant a hold, a socket or a status in it.
// A missing directory is created first, private. One that cannot exist (a file is in the way,
// or nobody can write its parent) is no danger: nothing can be written into it by anyone.
std::optional<std::string> directoryRefusal(const std::string& directory);
} // namespace stateFiles

// One service per state directory: an exclusive flock on the directory itself, held for the
// process's life. A lock file could be deleted or replaced under the running service; the
// directory can only be removed or replaced as a whole, which `check` notices.
class ServiceLock {
public:
    ServiceLock() = default;
    ~ServiceLock();
    ServiceLock(const ServiceLock&) = delete;
    ServiceLock& operator=(const ServiceLock&) = delete;

    // True when this process holds the lock now. False while another process holds it; the
    // process id its status names goes to `holder` (none before it published one). A directory
    // that cannot be opened or locked at all counts as held: there is nothing in it that two
    // services could spoil for each other.
    bool take(std::optional<std::int32_t>& holder);
    // Whether an earlier take succeeded, and the lock was not lost since.
    bool held() const { return taken_; }

    enum class Standing {
        kept,     // the directory is still the one locked (or there is nothing to check)
        renewed,  // it was removed or replaced, and was made again (private) and locked
        lost,     // it was replaced by one another service locked, or one unfit to use
    };
    // Looks whether the state directory is still the one locked; on lost, the lock is no longer
    // held and take may be tried again.
    Standing check();

private:
    enum class Attempt { locked, busy, unusable };
    static Attempt lockDirectory(int& fd);
    Standing release();

    int fd_ = -1;
    bool taken_ = false;
};

// The setup app's hold on the bridge console: "console-hold" in the state directory.
namespace ConsoleHold {
std::string url();
// True when the file names a live process that can be the user's setup app: not this
// process, not pid 1, not a zombie, the user's own, and the file written since the system
// started. Anything else is a hold left behind whose pid now names another process.
bool isHeld();
// Declares the caller's hold and waits up to `wait` seconds for the helper to let go.
bool take(double wait);
void release();
} // namespace ConsoleHold

// Connected bridges, found through IOKit by their USB identity.
namespace BridgeConsole {
struct Console {
    std::string path;
    std::uint64_t id = 0;
    bool operator==(const Console&) const = default;
};
constexpr std::int64_t vendorId = 0x05AC;
constexpr std::int64_t productId = 0x0321;
// Sorted by path (stable); empty when there are none or IOKit cannot be asked.
std::vector<Console> consoles();
} // namespace BridgeConsole

} // namespace corvane
