#include "Server.h"

#include "CorvaneInput/platform/Platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvane::vdriver {

namespace {

// Requests are small; a longer line is refused rather than buffered without end.
constexpr std::size_t maxLine = 64 * 1024;
// A client that does not read its answers stops being read until it does.
constexpr std::size_t maxPendingOutput = 1 << 20;

// Call this straight after the failed system call, before another call can change errno.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The length must stay below the size of sun_path, so that the copy below can include the NUL.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path is empty or too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Also marks the descriptor close-on-exec. Accepted sockets need this call too, because they do
// not inherit the flags portably from the listener.
bool setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Whether a server already answers at the address.
bool someoneListens(const sockaddr_un& address) {
    int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (probe < 0) return false;
    // A socket file left by a dead server refuses the connection, which tells it from one in use.
    bool answered = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return answered;
}

int timeoutUntil(std::optional<Clock::time_point> deadline) {
    // For poll(), -1 means no time limit.
    if (!deadline) return -1;
    const auto now = Clock::now();
    if (*deadline <= now) return 0;
    // Rounded up, so the loop does not wake just before the deadline and spin.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
    // A wait of 1.2 ms becomes 2 ms. The cap keeps the value within int; waking early after 60 s
    // only runs another turn, which computes the rest anew.
    return static_cast<int>(std::min<long long>(wait, 60000));
}

} // namespace

Server::Server(std::string path, Simulation& simulation) : path_(std::move(path)), simulation_(simulation) {
    const sockaddr_un address = addressOf(path_);
    struct stat existing {};
    // lstat does not follow links, so a symbolic link at the path is refused as not being a
    // socket, even if it points to one.
    if (::lstat(path_.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) throw std::runtime_error(path_ + " exists and is not a socket");
        if (someoneListens(address)) throw std::runtime_error("another server listens on " + path_);
        ::unlink(path_.c_str());
    }
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener_ < 0) fail("socket");
    if (!setNonBlocking(listener_)) fail("fcntl");
    // Only this user may talk to the driver, as only a signed helper may on macOS.
    const mode_t previous = ::umask(077);
    // bind creates the file with its permissions, so the mask must be in force here. The mask
    // belongs to the whole process and is put back before the result is checked.
    const int bound = ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(previous);
    if (bound != 0) fail("bind " + path_);
    struct stat ours {};
    // Device and inode identify the file just created, so the destructor can tell it from a later
    // one at the same path.
    if (::stat(path_.c_str(), &ours) == 0) {
        device_ = ours.st_dev;
        inode_ = ours.st_ino;
    }
    if (::listen(listener_, 64) != 0) fail("listen");
}

Server::~Server() {
    for (auto& connection : connections_) drop(*connection);
    if (listener_ >= 0) ::close(listener_);
    // Someone may have replaced the file meanwhile; that one is not ours to remove.
    struct stat now {};
    if (::stat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_) ::unlink(path_.c_str());
}

void Server::run(int stopFd) {
    std::vector<pollfd> fds;
    for (;;) {
        // Runs before the deadline is read below, so that work already due does not make poll
        // return at once again.
        simulation_.tick(Clock::now());
        fds.assign({{stopFd, POLLIN, 0}, {listener_, POLLIN, 0}});
        for (const auto& connection : connections_) {
            // POLLOUT is asked for only while output waits; an idle socket is nearly always
            // writable and would keep the loop spinning.
            short events = connection->out.empty() ? 0 : POLLOUT;
            // After end of input the socket stays readable, so POLLIN is left out then too.
            if (!connection->readClosed && connection->out.size() < maxPendingOutput) events |= POLLIN;
            fds.push_back({connection->fd, events, 0});
        }
        if (::poll(fds.data(), fds.size(), timeoutUntil(simulation_.nextDeadline())) < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        if (fds[0].revents) return;
        // Connections accepted now are not in fds yet; only the first ones are checked.
        const std::size_t polled = connections_.size();
        if (fds[1].revents & POLLIN) acceptAll();
        // Connection i sits at fds[i + 2], behind the stop descriptor and the listener. Dropped
        // connections stay in the vector until the loop ends, to keep that match.
        for (std::size_t i = 0; i < polled; ++i) {
            Connection& connection = *connections_[i];
            const short revents = fds[i + 2].revents;
            bool alive = true;
            if (revents & (POLLIN | POLLHUP | POLLERR)) alive = readFrom(connection);
            // Fresh answers are tried at once, without waiting for POLLOUT; what the socket does
            // not take stays in out for a later turn.
            if (alive && !connection.out.empty()) alive = writeTo(connection);
            // A client that closed its sending side is kept until its last answer has been
            // written.
            if (alive && connection.readClosed && connection.out.empty()) alive = false;
            if (!alive) drop(connection);
        }
        std::erase_if(connections_, [](const auto& connection) { return connection->fd < 0; });
    }
}

void Server::acceptAll() {
    for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;  // EAGAIN: no more waiting; anything else: try again next turn
        if (!setNonBlocking(fd) || !platform::preventSigpipe(fd)) {
            ::close(fd);
            continue;
        }
        // Each connection has its own heap object, so the session address given to attach stays
        // the same when the vector grows or shrinks.
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        simulation_.attach(connection->session);
        connections_.push_back(std::move(connection));
    }
}

bool Server::readFrom(Connection& connection) {
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(connection.fd, chunk, sizeof chunk);
        if (n > 0) {
            connection.in.append(chunk, static_cast<std::size_t>(n));
            answerLines(connection);
            // The unread rest stays in the socket and is taken up once enough output has drained.
            if (connection.out.size() >= maxPendingOutput) return true;
            continue;
        }
        if (n == 0) {
            // The client may have only shut down its sending side and still wait for answers.
            connection.readClosed = true;
            return true;
        }
        if (errno == EINTR) continue;
        // Having nothing more to read for now keeps the connection; any other error ends it.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

void Server::answerLines(Connection& connection) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = connection.in.find('\n', start);
        if (end == std::string::npos) break;
        std::string_view line(connection.in.data() + start, end - start);
        start = end + 1;
        // This LF ends the overlong line, so the text before it is its tail and gets no answer.
        if (connection.discarding) {
            connection.discarding = false;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Blank lines get no answer.
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        connection.out += simulation_.answer(connection.session, line, Clock::now());
        connection.out += '\n';
    }
    // Erased only after the loop, because each line is a view into this buffer. An unfinished last
    // line stays for the next read.
    connection.in.erase(0, start);
    // Only text still without an LF is measured. With full 16384-byte reads, four leave exactly
    // 65536 bytes and pass; the fifth makes 81920 and is refused.
    if (connection.in.size() > maxLine) {
        // The flag limits an overlong line to one answer, however many more times the buffer
        // fills. The text passed is not JSON, so answer() replies with a bad argument.
        if (!connection.discarding)
            connection.out += simulation_.answer(connection.session, "request line too long", Clock::now()) + '\n';
        connection.discarding = true;
        connection.in.clear();
    }
}

bool Server::writeTo(Connection& connection) {
    while (!connection.out.empty()) {
        const ssize_t n = platform::socketWrite(connection.fd, connection.out.data(), connection.out.size());
        if (n > 0) {
            connection.out.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket buffer is no failure: the rest of out waits for POLLOUT.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void Server::drop(Connection& connection) {
    // The fd of -1 set below marks a dropped connection, so a second call does nothing.
    if (connection.fd < 0) return;
    simulation_.detach(connection.session);
    ::close(connection.fd);
    connection.fd = -1;
}

} // namespace corvane::vdriver
