#include "CorvaneInput/coordination/HelperStatus.h"

#include "CorvaneInput/driver/IOKit.h"
#include "CorvaneInput/platform/Platform.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace corvane {

namespace {

constexpr const char* stateNames[] = {"searching", "consoleBusy", "connecting", "yielded",
                                      "otherFirmware", "noDriver", "refused", "running"};

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// JSON has one number type, so an integral 3.0 is as good a pid as 3.
std::optional<std::int32_t> int32Value(const nlohmann::json& value) {
    constexpr auto low = std::numeric_limits<std::int32_t>::min();
    constexpr auto high = std::numeric_limits<std::int32_t>::max();
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(high)) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < low || v > high) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    if (value.is_number_float()) {
        double v = value.get<double>();
        if (!(v >= low && v <= high) || std::trunc(v) != v) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    return std::nullopt;
}

// Missing and null both mean absent; any other type spoils the document.
template <typename T>
bool decodeOptional(const nlohmann::json& document, const char* key, std::optional<T>& field) {
    auto found = document.find(key);
    if (found == document.end() || found->is_null()) return true;
    if constexpr (std::is_same_v<T, bool>) {
        if (!found->is_boolean()) return false;
    } else {
        if (!found->is_string()) return false;
    }
    field = found->template get<T>();
    return true;
}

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

} // namespace

namespace stateFiles {

std::string join(const std::string& directory, std::string_view name) {
    if (directory.empty()) return std::string(name);
    std::string path = directory;
    if (path.back() != '/') path += '/';
    path += name;
    return path;
}

void createParent(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    const std::filesystem::path directory = path.substr(0, slash);
    std::error_code ignored;
    std::filesystem::create_directories(directory.parent_path(), ignored);
    // Private from its first moment, like the state directory the service makes.
    ::mkdir(directory.c_str(), 0700);
}

bool replaceAtomically(const std::string& path, std::string_view bytes) {
    createParent(path);
    auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    // A fresh, hidden name next to the target, so that the rename stays within one file system.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char suffix[40];
        std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%08x", static_cast<long>(getpid()), platform::random32());
        temporary = folder + "." + name + suffix;
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    bool written = writeAll(fd, bytes);
    if (::close(fd) != 0) written = false;
    if (written && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
}

namespace {

// A regular file's content, up to `limit` bytes; none when it is longer, cannot be read, or
// (with `ownOnly`) belongs to another user. `modified` gets its modification time in seconds.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t limit, bool ownOnly,
                                           std::int64_t* modified = nullptr) {
    // Non-blocking open so that a FIFO planted at the path cannot stall the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (ownOnly && st.st_uid != geteuid())) {
        ::close(fd);
        return std::nullopt;
    }
    if (modified) *modified = static_cast<std::int64_t>(st.st_mtime);
    std::string content;
    char buffer[4096];
    for (;;) {
        // One byte past the limit is enough to tell that the file is too long.
        std::size_t want = sizeof buffer;
        if (limit - content.size() < want) want = limit - content.size() + 1;
        ssize_t n = ::read(fd, buffer, want);
        if (n > 0) {
            if (static_cast<std::size_t>(n) > limit - content.size()) {
                ::close(fd);
                return std::nullopt;
            }
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return content;
}

} // namespace

std::optional<std::string> readFile(const std::string& path) {
    return readRegularFile(path, std::numeric_limits<std::size_t>::max(), false);
}

std::optional<std::string> readOwnFile(const std::string& path, std::size_t limit, std::int64_t* modified) {
    return readRegularFile(path, limit, true, modified);
}

std::optional<std::string> directoryRefusal(const std::string& directory) {
    struct stat st{};
    if (::stat(directory.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::nullopt;
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(directory).parent_path(), ignored);
        ::mkdir(directory.c_str(), 0700);
        if (::stat(directory.c_str(), &st) != 0) return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    if (st.st_uid != geteuid())
        return "The state directory " + directory + " belongs to another user (uid " + std::to_string(st.st_uid) +
               "); use a directory of your own.";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "The state directory " + directory + " can be written by other users (mode " + mode +
               "); let only its owner write it (chmod go-w).";
    }
    return std::nullopt;
}

} // namespace stateFiles

const char* HelperStatus::stateName(State state) { return stateNames[static_cast<int>(state)]; }

std::optional<HelperStatus::State> HelperStatus::stateFromName(std::string_view name) {
    for (std::size_t i = 0; i < std::size(stateNames); ++i)
        if (name == stateNames[i]) return static_cast<State>(i);
    return std::nullopt;
}

std::string HelperStatus::directory() {
    // An empty value names no directory at all, so it counts as unset.
    const char* configured = std::getenv("CORVANE_STATE_DIR");
    if (configured && *configured) return configured;
    if (auto support = platform::applicationSupportDirectory()) return stateFiles::join(*support, "Corvane");
    // No home to speak of: stay relative to the working directory rather than pick a shared place.
    return "Corvane";
}

std::string HelperStatus::url() { return stateFiles::join(directory(), "input-helper.json"); }

std::string HelperStatus::toJson() const {
    nlohmann::ordered_json document;
    document["state"] = stateName(state);
    document["detail"] = detail;
    document["pid"] = pid;
    if (trackpad) document["trackpad"] = *trackpad;
    if (mouse) document["mouse"] = *mouse;
    if (mouseDriver) document["mouseDriver"] = *mouseDriver;
    if (port) document["port"] = *port;
    if (relay) document["relay"] = *relay;
    // Texts from the system need not be valid UTF-8; mend them rather than lose the status.
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<HelperStatus> HelperStatus::fromJson(std::string_view text) {
    auto document = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;

    auto stateValue = document.find("state");
    auto detailValue = document.find("detail");
    auto pidValue = document.find("pid");
    if (stateValue == document.end() || !stateValue->is_string()) return std::nullopt;
    if (detailValue == document.end() || !detailValue->is_string()) return std::nullopt;
    if (pidValue == document.end()) return std::nullopt;

    HelperStatus status;
    auto state = stateFromName(stateValue->get_ref<const std::string&>());
    auto pid = int32Value(*pidValue);
    if (!state || !pid) return std::nullopt;
    status.state = *state;
    status.detail = detailValue->get<std::string>();
    status.pid = *pid;
    if (!decodeOptional(document, "trackpad", status.trackpad) || !decodeOptional(document, "mouse", status.mouse) ||
        !decodeOptional(document, "mouseDriver", status.mouseDriver) || !decodeOptional(document, "port", status.port) ||
        !decodeOptional(document, "relay", status.relay))
        return std::nullopt;
    return status;
}

bool HelperStatus::write(const std::string& path) const {
    try {
        return stateFiles::replaceAtomically(path, toJson());
    } catch (const std::exception&) {
        return false;  // the previous file stays
    }
}

std::optional<HelperStatus> HelperStatus::read(const std::string& path) {
    auto content = stateFiles::readFile(path);
    if (!content) return std::nullopt;
    auto status = fromJson(*content);
    if (!status || status->pid <= 0 || !processIsAlive(status->pid)) return std::nullopt;
    return status;
}

bool processIsAlive(std::int32_t pid) {
    // kill() gives 0 and negative pids a meaning of their own (process groups).
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

ServiceLock::~ServiceLock() {
    // Closing the descriptor ends the lock.
    if (fd_ >= 0) ::close(fd_);
}

namespace {
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
} // namespace

ServiceLock::Attempt ServiceLock::lockDirectory(int& fd) {
    // Close-on-exec: a child such as lsof must not inherit the lock and outlive us with it.
    fd = ::open(HelperStatus::directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Attempt::unusable;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Attempt::locked;
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    fd = -1;
    return busy ? Attempt::busy : Attempt::unusable;
}

bool ServiceLock::take(std::optional<std::int32_t>& holder) {
    holder.reset();
    if (taken_) return true;
    int fd = -1;
    switch (lockDirectory(fd)) {
    case Attempt::locked: fd_ = fd; break;
    case Attempt::busy:
        // The serving helper's status names it, once it has published one.
        if (auto status = HelperStatus::read(HelperStatus::url())) holder = status->pid;
        return false;
    case Attempt::unusable:
        // A directory that cannot be opened holds nothing two services could spoil for each
        // other; a file system without locks leaves us as before locks existed.
        break;
    }
    taken_ = true;
    return true;
}

ServiceLock::Standing ServiceLock::check() {
    if (!taken_ || fd_ < 0) return Standing::kept;
    struct stat locked{}, current{};
    if (::fstat(fd_, &locked) == 0 && ::stat(HelperStatus::directory().c_str(), &current) == 0 &&
        sameFile(locked, current))
        return Standing::kept;
    // Removed or replaced under us: make it again, private, and lock the new one, unless
    // another service got there first or it is no longer fit to use.
    if (stateFiles::directoryRefusal(HelperStatus::directory())) return release();
    int fd = -1;
    switch (lockDirectory(fd)) {
    case Attempt::locked:
        // A status written meanwhile may have made it with the default mode.
        (void)::fchmod(fd, 0700);
        ::close(fd_);
        fd_ = fd;
        return Standing::renewed;
    case Attempt::busy: return release();
    case Attempt::unusable: return Standing::kept;  // nothing there yet to lock; look again later
    }
    return Standing::kept;
}

ServiceLock::Standing ServiceLock::release() {
    ::close(fd_);
    fd_ = -1;
    taken_ = false;
    return Standing::lost;
}

namespace ConsoleHold {

namespace {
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

std::string url() { return stateFiles::join(HelperStatus::directory(), "console-hold"); }

bool isHeld() {
    try {
        // A process id and some padding are short; anything longer is no hold, and is not read
        // further. Only a file of this user's can hold the console for this user's helper.
        std::int64_t written = 0;
        auto content = stateFiles::readOwnFile(url(), holdFileLimit, &written);
        if (!content) return false;
        auto text = decodeUtf8(*content);
        if (!text) return false;
        std::u32string_view rest = *text;
        while (!rest.empty() && isSpaceOrLineEnd(rest.front())) rest.remove_prefix(1);
        while (!rest.empty() && isSpaceOrLineEnd(rest.back())) rest.remove_suffix(1);
        auto pid = parsePid(rest);
        return pid && canHold(*pid, written);
    } catch (const std::exception&) {
        return false;  // the supervisor and the loop ask this every 50 to 100 ms; it must not throw
    }
}

bool take(double wait) {
    stateFiles::replaceAtomically(url(), std::to_string(getpid()));
    double deadline = platform::uptimeSeconds() + wait;
    for (;;) {
        // read() already treats a dead or invalid helper as none.
        auto status = HelperStatus::read(HelperStatus::url());
        if (!status || status->state == HelperStatus::State::yielded) return true;
        if (!(deadline > platform::uptimeSeconds())) return false;
        usleep(20000);
    }
}

void release() { ::unlink(url().c_str()); }

} // namespace ConsoleHold

namespace BridgeConsole {

namespace {
bool hasNumber(iokit::Registry& registry, iokit::ServiceId service, const char* key, std::int64_t expected) {
    auto value = registry.searchProperty(service, key);
    const auto* number = std::get_if<std::int64_t>(&value);
    return number && *number == expected;
}
} // namespace

std::vector<Console> consoles() {
    std::vector<Console> found;
    try {
        auto& registry = iokit::registry();
        std::vector<iokit::ServiceId> services;
        if (registry.matchClass("IOSerialBSDClient", services) != iokit::kIOReturnSuccess) return {};
        for (auto service : services) {
            // The USB ids live on the device above the serial port, hence the search upwards.
            if (!hasNumber(registry, service, "idVendor", vendorId)) continue;
            if (!hasNumber(registry, service, "idProduct", productId)) continue;
            auto callout = registry.property(service, "IOCalloutDevice");
            const auto* path = std::get_if<std::string>(&callout);
            if (!path) continue;
            found.push_back({*path, service});
        }
    } catch (const std::exception&) {
        return {};
    }
    std::stable_sort(found.begin(), found.end(), [](const Console& a, const Console& b) { return a.path < b.path; });
    return found;
}

} // namespace BridgeConsole

} // namespace corvane
