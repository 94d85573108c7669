#include "CorvaneInput/coordination/ConsoleHold.h"

#include "CorvaneInput/coordination/HelperStatus.h"
#include "CorvaneInput/coordination/StateDirectory.h"
#include "CorvaneInput/platform/Platform.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <signal.h>
#include <string_view>
#include <unistd.h>

namespace corvane::ConsoleHold {

namespace {

// Code points of valid UTF-8 text; none for anything else.
std::optional<std::u32string> decodeUtf8(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0 || text.size() - i <= static_cast<std::size_t>(extra)) return std::nullopt;
        char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// White space and line ends in the Unicode sense, as a reader of the text would trim them.
bool isSpaceOrLineEnd(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// An optional sign and decimal digits only, within the signed 32-bit range.
std::optional<std::int32_t> parsePid(std::u32string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == U'+' || text.front() == U'-')) {
        negative = text.front() == U'-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char32_t c : text) {
        if (c < U'0' || c > U'9') return std::nullopt;
        value = value * 10 + static_cast<std::int64_t>(c - U'0');
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

constexpr std::size_t holdFileLimit = 64;

// Whether `pid`, named by a hold file last written at `written` (seconds since the epoch), can
// be the user's setup app holding the console.
bool canHold(std::int32_t pid, std::int64_t written) {
    if (pid <= 1 || pid == getpid()) return false;  // pid 1 is the system's, and we are no setup app
    // The hold must be the user's own setup app: another user's process (kill's EPERM), or a
    // zombie, names a pid that was reused or a holder that is gone. A gone holder, the usual
    // stale hold, is told by kill alone, before any file is read.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    // Written before the system started: the pid is that of a process of an earlier boot.
    if (auto booted = platform::bootTime(); booted && written < *booted) return false;
    auto standing = platform::processStanding(static_cast<pid_t>(pid));
    return standing && !standing->zombie && standing->user == geteuid();
}
} // namespace

std::string url() { return StateDirectory::holdFile(); }

bool isHeld() { return holder().has_value(); }

std::optional<std::int32_t> holder() {
    try {
        // A process id and some padding are short; anything longer is no hold, and is not read
        // further. Only a file of this user's can hold the console for this user's helper.
        std::int64_t written = 0;
        auto content = StateDirectory::readOwnFile(url(), holdFileLimit, &written);
        if (!content) return std::nullopt;
        auto text = decodeUtf8(*content);
        if (!text) return std::nullopt;
        std::u32string_view rest = *text;
        while (!rest.empty() && isSpaceOrLineEnd(rest.front())) rest.remove_prefix(1);
        while (!rest.empty() && isSpaceOrLineEnd(rest.back())) rest.remove_suffix(1);
        auto pid = parsePid(rest);
        if (pid && canHold(*pid, written)) return pid;
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;  // the supervisor and the loop ask this every 50 to 100 ms; it must not throw
    }
}

bool take(double wait) {
    StateDirectory::replaceAtomically(url(), std::to_string(getpid()));
    double deadline = platform::uptimeSeconds() + wait;
    for (;;) {
        // read() already treats a dead or invalid helper as none.
        auto status = HelperStatus::read(StateDirectory::statusFile());
        if (!status || status->state == HelperStatus::State::yielded) return true;
        if (!(deadline > platform::uptimeSeconds())) return false;
        usleep(20000);
    }
}

void release() { ::unlink(url().c_str()); }

} // namespace corvane::ConsoleHold
