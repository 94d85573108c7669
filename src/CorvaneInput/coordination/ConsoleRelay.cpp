#include "CorvaneInput/coordination/ConsoleRelay.h"

#include "CorvaneInput/coordination/StateDirectory.h"
#include "CorvaneInput/platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvane {

namespace {

// The smallest socket path field among the systems we run on (macOS: 104 bytes with the NUL).
constexpr std::size_t longestSocketPath = 103;
static_assert(sizeof(sockaddr_un{}.sun_path) > longestSocketPath);

constexpr std::size_t longestClientLine = 80;
// A client's backlog holds this much besides the LF of its last line.
constexpr std::size_t largestBacklog = 65535;
// What one turn of the loop reads from the client at most, as it reads the console: a client
// that writes without pause must not keep the loop from the bridge.
constexpr std::size_t largestTurnRead = 4096;

bool makeNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    // Keep the sockets out of child processes such as lsof; harmless when it fails.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return true;
}

// Only the owner may ever connect: the file is born 0600 instead of being narrowed after the
// fact, so there is no moment in which another user could reach it.
bool bindPrivately(int fd, const sockaddr_un& address) {
    mode_t previous = umask(077);
    int result = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    umask(previous);
    return result == 0;
}

} // namespace

std::string ConsoleRelay::defaultPath() { return StateDirectory::relaySocket(); }

ConsoleRelay::ConsoleRelay(std::string path, int listener)
    : path_(std::move(path)), listener_(listener), outgoing_(largestBacklog + 1) {}

int ConsoleRelay::listenAt(const std::string& path, std::uint64_t& device, std::uint64_t& inode) {
    // A NUL inside the path would bind a different, shorter path.
    if (path.empty() || path.size() > longestSocketPath || path.find('\0') != std::string::npos) return -1;
    StateDirectory::createParent(path);

    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());

    // A socket file left by an earlier helper would make bind fail.
    unlink(path.c_str());
    struct stat bound{};
    if (!bindPrivately(fd, address) || chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &bound) != 0 ||
        listen(fd, 1) != 0 || !makeNonBlocking(fd)) {
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    device = static_cast<std::uint64_t>(bound.st_dev);
    inode = static_cast<std::uint64_t>(bound.st_ino);
    return fd;
}

std::unique_ptr<ConsoleRelay> ConsoleRelay::create(const std::string& path) {
    std::uint64_t device = 0, inode = 0;
    int fd = listenAt(path, device, inode);
    if (fd < 0) return nullptr;
    std::unique_ptr<ConsoleRelay> relay(new ConsoleRelay(path, fd));
    relay->socketDevice_ = device;
    relay->socketInode_ = inode;
    return relay;
}

bool ConsoleRelay::rebind() {
    std::uint64_t device = 0, inode = 0;
    int fd = listenAt(path_, device, inode);
    if (fd < 0) return false;
    close(listener_);
    listener_ = fd;
    socketDevice_ = device;
    socketInode_ = inode;
    return true;
}

ConsoleRelay::~ConsoleRelay() {
    drop();
    close(listener_);
    // A newer helper may have replaced the socket since; its file is not ours to remove.
    struct stat current{};
    if (lstat(path_.c_str(), &current) == 0 && static_cast<std::uint64_t>(current.st_dev) == socketDevice_ &&
        static_cast<std::uint64_t>(current.st_ino) == socketInode_)
        unlink(path_.c_str());
}

bool ConsoleRelay::allows(std::string_view line) {
    if (line.empty() || line.size() > longestClientLine) return false;
    for (char c : line)
        if (c < 0x20 || c > 0x7E) return false;
    // The helper drives the input stream itself. The bridge splits commands at whitespace, so
    // leading spaces must not hide the word.
    const std::string_view command = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    return command != "input" && !command.starts_with("input ");
}

std::vector<std::string> ConsoleRelay::receive() {
    int waiting = accept(listener_, nullptr, nullptr);
    if (waiting >= 0) {
        drop();
        if (platform::preventSigpipe(waiting) && makeNonBlocking(waiting)) {
            client_ = waiting;
        } else {
            close(waiting);
        }
    }

    std::vector<std::string> lines;
    if (client_ < 0) return lines;

    char buffer[512];
    for (std::size_t taken = 0; client_ >= 0 && taken < largestTurnRead;) {
        ssize_t count = read(client_, buffer, sizeof buffer);
        if (count == 0) {
            drop();
            break;
        }
        if (count < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) drop();
            break;
        }
        taken += static_cast<std::size_t>(count);
        incoming_.feed(std::string_view(buffer, static_cast<std::size_t>(count)), lines);
    }
    flush();
    return lines;
}

void RelayLineFramer::feed(std::string_view bytes, std::vector<std::string>& lines) {
    for (char byte : bytes) {
        if (byte == '\r' || byte == '\n') {
            if (ConsoleRelay::allows(incoming_)) lines.push_back(incoming_);
            incoming_.clear();
        } else if (incoming_.size() <= longestClientLine) {
            // One byte past the limit is enough to fail the length test at the line's end.
            incoming_.push_back(byte);
        }
    }
}

void ConsoleRelay::send(std::string_view line) {
    if (client_ < 0) return;
    // A client that does not read is dropped rather than waited for.
    if (!outgoing_.pushLine(line)) {
        drop();
        return;
    }
    flush();
}

void ConsoleRelay::flush() {
    if (client_ < 0) return;
    const int client = client_;
    if (outgoing_.flush([client](const char* bytes, std::size_t size) { return platform::socketWrite(client, bytes, size); }))
        drop();
}

void ConsoleRelay::drop() {
    if (client_ >= 0) close(client_);
    client_ = -1;
    incoming_.clear();
    outgoing_.clear();
}

} // namespace corvane
