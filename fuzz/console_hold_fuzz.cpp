// The setup app's console hold file as the helper reads it. Whatever the file holds, the
// helper must call the console held exactly when the text, trimmed, is the decimal id of a
// live process that can be the user's setup app; and the plain form the setup app writes for that id must read the same way.
#include "CorvaneInput/coordination/ConsoleHold.h"
#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInput/base/Utf8.h"
#include "support/Property.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using namespace corvane;
using corvane::fuzz::require;
using corvane::fuzz::shown;

std::string stateDirectory;
std::string holdPath;

void removeStateDirectory() {
    ::unlink(holdPath.c_str());
    ::rmdir(stateDirectory.c_str());
}

void writeHold(std::string_view bytes) {
    const int fd = ::open(holdPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) corvane::fuzz::fail("the hold file can be written", holdPath);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) corvane::fuzz::fail("the hold file can be written", holdPath);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

// Unicode white space and line ends: separators Z*, tab to carriage return, and NEL.
bool isBlank(char32_t c) {
    static constexpr char32_t blanks[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                          0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                          0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t blank : blanks)
        if (c == blank) return true;
    return false;
}

// Code points of text already known to be valid UTF-8.
std::u32string codePoints(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(c);
        i += length;
    }
    return out;
}

// The holder's id as the file names it, or none.
std::optional<std::int64_t> holder(std::string_view bytes) {
    // A pid and its padding fit in 64 bytes; a longer file is no hold.
    if (bytes.size() > 64 || !isValidUtf8(bytes)) return std::nullopt;
    std::u32string text = codePoints(bytes);
    std::size_t first = 0, last = text.size();
    while (first < last && isBlank(text[first])) ++first;
    while (last > first && isBlank(text[last - 1])) --last;
    std::u32string_view rest(text.data() + first, last - first);
    bool negative = false;
    if (!rest.empty() && (rest.front() == U'+' || rest.front() == U'-')) {
        negative = rest.front() == U'-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char32_t c : rest) {
        if (c < U'0' || c > U'9') return std::nullopt;
        value = value * 10 + (c - U'0');
        if (value > 2147483648LL) return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > 2147483647LL) return std::nullopt;
    return value;
}

// A live process that can be the user's setup app: not the helper itself, not pid 1, no
// zombie and not another user's (the file is written now, so after the system started).
bool canHold(std::int64_t pid) {
    if (pid <= 1 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    auto standing = platform::processStanding(static_cast<pid_t>(pid));
    return standing && !standing->zombie && standing->user == ::geteuid();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/corvane-hold-fuzz-XXXXXX";
    if (!mkdtemp(folder)) corvane::fuzz::fail("a state directory can be made");
    setenv("CORVANE_STATE_DIR", folder, 1);
    stateDirectory = folder;
    holdPath = ConsoleHold::url();
    std::atexit(removeStateDirectory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    writeHold(bytes);
    const bool held = ConsoleHold::isHeld();
    const auto pid = holder(bytes);
    require(held == (pid && canHold(*pid)), "the console is held exactly when the file names a process that can hold it",
            shown(bytes));
    if (pid) {
        writeHold(std::to_string(*pid));
        require(ConsoleHold::isHeld() == held, "the plain form of the same id reads the same way", shown(bytes));
    }
    return 0;
}
