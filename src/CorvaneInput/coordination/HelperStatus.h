#pragma once
// The helper's state as the setup app sees it: the record behind "input-helper.json", its
// JSON form, and the writing and reading of the file. Writing replaces the file as a whole;
// reading gives only the status of a writer that is still alive, so a file left by a helper
// that died counts as none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

    // The state directory and the status file in it (StateDirectory::path and statusFile).
    static std::string directory();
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

// Whether a status's writer still runs: kill(pid, 0) succeeds or fails with EPERM.
bool processIsAlive(std::int32_t pid);

} // namespace corvane
