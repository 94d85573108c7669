// The whole-path rig: it plays both ends around the real helper in one process, on one clock.
//
//   bridge end  a pseudo-terminal master that speaks the bridge's console protocol: it answers
//               "s" with the combined-input capability, every "input on TOKEN" with a ready
//               record, and writes trackpad report lines, stamping each as it writes it;
//   driver end  a simulated-IOKit server on a Unix socket (CORVANE_IOKIT_SOCKET) that publishes
//               the control user client and the two virtual devices, answers every call at
//               once, and stamps each selector-0 frame as it reads it.
//
// Every report carries its own index inside the payload (bytes the frame check does not look
// at), so a frame is matched to the line it came from. The floor of the same route is a plain
// relay (socat) from a second pseudo-terminal to a second socket of this process.
//
// Scenarios (each prints one "key=value" per line):
//   latency --helper PATH --socat PATH [--reports N] [--gap-us G]
//       N closed-loop reports through the helper and N through the relay, taking turns.
//   rate --helper PATH [--rates R1,R2,...] [--seconds S] [--pin CPU]
//       open-loop report rates, one step per rate, until the helper falls behind; then the
//       bare transport (synchronous calls back to back) and the relay the same way. With --pin
//       this process and its children share one CPU.
//   load --helper PATH [--rate R] [--seconds S]
//       the helper's CPU time and memory while it forwards R reports/s for S seconds.
//   idle --helper PATH [--seconds S]
//       the service's CPU time while it idles with the driver present and no bridge.
// Common options: --work-dir DIR (sockets, state and the children's logs; by default a fresh
// directory under /tmp, removed after a clean run). With CORVANE_BENCH_TRACE=PREFIX set, every
// open-loop step also writes "index due_ns arrived_ns" per report (times from the step's start,
// -1 for a report that never arrived) to PREFIX.<step name>.<rate>.
#include "CorvaneInput/stream/InputStreamRecord.h"
#include "Pty.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using corvane::bench::Pty;

std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The bridge's clock: the same monotonic clock in microseconds, as the helper's uptime.
std::uint64_t nowUs() { return static_cast<std::uint64_t>(nowNs() / 1000); }

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

// ---- Report lines -------------------------------------------------------------------------

constexpr char hexDigits[] = "0123456789abcdef";

// A trackpad payload of two contacts; the index sits in the first contact's bytes 0-3 and the
// header's bytes 1-2, none of which the frame check examines.
std::array<std::uint8_t, 21> payload(std::uint32_t index, bool held) {
    std::array<std::uint8_t, 21> bytes = {0x00, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
                                          // contact 1: position (the index), size and pressure, identifier 1
                                          static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
                                          static_cast<std::uint8_t>(index >> 16), static_cast<std::uint8_t>(index >> 24),
                                          0x20, 0x30, 0x40, 0x50, 0x01,
                                          // contact 2: a fixed position, identifier 2
                                          0x10, 0x20, 0x30, 0x40, 0x21, 0x31, 0x41, 0x51, 0x02};
    if (!held) std::fill(bytes.begin() + 7, bytes.begin() + 11, 0), std::fill(bytes.begin() + 16, bytes.begin() + 20, 0);
    return bytes;
}

std::string payloadHex(std::uint32_t index, bool held) {
    std::string hex;
    for (std::uint8_t b : payload(index, held)) hex += hexDigits[b >> 4], hex += hexDigits[b & 0x0F];
    return hex;
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The index back from a payload's hex digits; none if they are not there.
std::optional<std::uint32_t> indexFromPayloadHex(std::string_view payload) {
    if (payload.size() < 14) return std::nullopt;
    std::uint32_t index = 0;
    for (int byte = 0; byte < 4; ++byte) {
        const int high = nibble(payload[6 + 2 * byte]), low = nibble(payload[7 + 2 * byte]);
        if (high < 0 || low < 0) return std::nullopt;
        index |= static_cast<std::uint32_t>(high << 4 | low) << (8 * byte);
    }
    return index;
}

// ---- Event loop -----------------------------------------------------------------------------

// Whoever owns a descriptor adds it with its handler before each poll.
struct Watch {
    std::int64_t cap = INT64_MAX;  // the longest wait any endpoint allows, ns
    std::vector<pollfd> fds;
    std::vector<std::function<void(short)>> handlers;
    void add(int fd, short events, std::function<void(short)> handler) {
        fds.push_back({fd, events, 0});
        handlers.push_back(std::move(handler));
    }
};

class Endpoint {
public:
    virtual ~Endpoint() = default;
    virtual void watch(Watch& watch) = 0;
};

std::vector<Endpoint*> endpoints;

// One poll round over every endpoint, waiting at most until `deadline` (monotonic ns).
void pumpOnce(std::int64_t deadline) {
    static Watch watch;  // kept between rounds, so a round allocates nothing
    watch.cap = INT64_MAX;
    watch.fds.clear();
    watch.handlers.clear();
    for (Endpoint* endpoint : endpoints) endpoint->watch(watch);
    const std::int64_t wait = std::clamp<std::int64_t>(deadline - nowNs(), 0, watch.cap);
    timespec timeout{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
    const int ready = ppoll(watch.fds.data(), watch.fds.size(), &timeout, nullptr);
    if (ready < 0) {
        if (errno == EINTR) return;
        fail(std::string("poll: ") + std::strerror(errno));
    }
    for (std::size_t i = 0; i < watch.fds.size(); ++i)
        if (watch.fds[i].revents) watch.handlers[i](watch.fds[i].revents);
}

// Serves every endpoint until `done` holds or the deadline passes; true when `done` held.
bool pumpUntil(std::int64_t deadline, const std::function<bool()>& done = [] { return false; }) {
    while (!done()) {
        if (nowNs() >= deadline) return false;
        pumpOnce(deadline);
    }
    return true;
}

// ---- Stamps shared by the routes ----------------------------------------------------------

struct Stamps {
    std::vector<std::int64_t> sent;     // when each index was written (or scheduled)
    std::vector<std::int64_t> arrived;  // when its frame or line arrived; 0: not yet
    std::int64_t arrivals = 0;

    std::uint32_t next(std::int64_t when) {
        sent.push_back(when);
        arrived.push_back(0);
        return static_cast<std::uint32_t>(sent.size() - 1);
    }
    void arrive(std::uint32_t index, std::int64_t when) {
        if (index < arrived.size() && arrived[index] == 0) {
            arrived[index] = when;
            ++arrivals;
        }
    }
    bool hasArrived(std::uint32_t index) const { return index < arrived.size() && arrived[index] != 0; }
};

// Bytes waiting to be written. Draining advances a head instead of moving the rest to the
// front, so a long backlog costs nothing per write (moving it would slow the rig down exactly
// when the other side falls behind, and make its lag look worse than it is).
class OutQueue {
public:
    void append(std::string_view bytes) { bytes_.append(bytes); }
    bool empty() const { return head_ == bytes_.size(); }
    std::size_t size() const { return bytes_.size() - head_; }
    const char* data() const { return bytes_.data() + head_; }
    void consume(std::size_t count) {
        head_ += count;
        if (head_ == bytes_.size()) {
            bytes_.clear();
            head_ = 0;
        } else if (head_ > (1u << 20) && head_ > bytes_.size() / 2) {
            bytes_.erase(0, head_);
            head_ = 0;
        }
    }

private:
    std::string bytes_;
    std::size_t head_ = 0;
};

// Calls `take` with each complete line in `buffer` (without LF) and keeps the rest.
template <typename Take>
void takeLines(std::string& buffer, Take take) {
    std::size_t from = 0, end;
    while ((end = buffer.find('\n', from)) != std::string::npos) {
        take(std::string_view(buffer).substr(from, end - from));
        from = end + 1;
    }
    buffer.erase(0, from);
}

// ---- Bridge end -----------------------------------------------------------------------------

class Bridge : public Endpoint {
public:
    // `answers`: play the firmware (capability and ready records); a relay's bridge only writes.
    Bridge(Stamps& stamps, bool answers) : stamps_(stamps), answers_(answers) {
        if (!answers_) token_ = 1;
    }

    const std::string& path() const { return pty_.path(); }
    int streams() const { return streams_; }
    bool streaming() const { return token_ != 0; }
    std::size_t backlog() const { return out_.size(); }

    // Writes one report line now and stamps it; returns its index.
    std::uint32_t report(bool held) {
        const std::uint32_t index = stamps_.next(0);
        out_.append(reportLine(index, held));
        stamps_.sent[index] = nowNs();
        flush();
        return index;
    }

    // Queues one report line due at `scheduled` without writing it yet; returns its index.
    std::uint32_t queueReport(bool held, std::int64_t scheduled) {
        const std::uint32_t index = stamps_.next(scheduled);
        out_.append(reportLine(index, held));
        return index;
    }

    void flush() {
        while (!out_.empty()) {
            const ssize_t n = write(pty_.master(), out_.data(), out_.size());
            if (n > 0) {
                out_.consume(static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return;  // full: the rest waits for POLLOUT
            }
        }
    }

    void watch(Watch& watch) override {
        // With nobody on the slave side the master reports a hang-up on every poll; look again
        // every millisecond instead of spinning.
        if (hungUp_) {
            hungUp_ = false;
            watch.cap = std::min<std::int64_t>(watch.cap, 1000000);
            return;
        }
        watch.add(pty_.master(), static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), [this](short events) {
            if (events & POLLOUT) flush();
            if (events & POLLIN) readCommands();
            else if (events & POLLHUP) hungUp_ = true;
        });
    }

private:
    std::string reportLine(std::uint32_t index, bool held) {
        return corvane::InputStreamRecord::report(token_, sequence_++, nowUs(), 2, 49, payload(index, held)).format() + "\n";
    }

    // Reads the helper's commands and answers them as the firmware would.
    void readCommands() {
        char chunk[4096];
        ssize_t n;
        while ((n = read(pty_.master(), chunk, sizeof chunk)) > 0) {
            in_.append(chunk, static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < sizeof chunk) break;
        }
        takeLines(in_, [this](std::string_view line) {
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (answers_) answer(line);
        });
        flush();
    }

    void answer(std::string_view line) {
        if (line == "s") {
            out_.append("EVT capabilities combined=1\n");
        } else if (line.starts_with("input on ")) {
            std::uint32_t token = 0;
            std::from_chars(line.data() + 9, line.data() + line.size(), token);
            if (token != token_) {  // a new stream starts its sequence again
                token_ = token;
                sequence_ = 0;
                ++streams_;
            }
            out_.append(corvane::InputStreamRecord::ready(token_, nowUs(), sequence_).format() + "\n");
        }
    }

    Stamps& stamps_;
    bool answers_;
    Pty pty_;
    std::string in_;
    OutQueue out_;
    std::uint32_t token_ = 0;
    std::uint32_t sequence_ = 0;
    int streams_ = 0;
    bool hungUp_ = false;
};

// ---- Socket helpers -----------------------------------------------------------------------

int listenOn(const std::string& path) {
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) fail("cannot make a socket at " + path);
    std::strcpy(address.sun_path, path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0)
        fail("cannot listen on " + path + ": " + std::strerror(errno));
    return fd;
}

// One accepted connection with line framing in and a backlog out.
struct Connection {
    int fd = -1;
    std::string in, out;
    bool open = false;  // a user client is open on it
    bool gone = false;

    void send(std::string_view text) {
        out.append(text);
        flush();
    }
    void flush() {
        while (!out.empty()) {
            const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                out.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                if (n < 0 && errno != EAGAIN) gone = true;
                return;
            }
        }
    }
    // Reads what is there; false when the peer has closed. A short read took everything, so
    // no second call is made just to hear EAGAIN.
    bool receive() {
        char chunk[8192];
        for (;;) {
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                in.append(chunk, static_cast<std::size_t>(n));
                if (static_cast<std::size_t>(n) < sizeof chunk) return true;
            } else if (n == 0) {
                return false;
            } else {
                return errno == EAGAIN || errno == EINTR;
            }
        }
    }
};

class Server : public Endpoint {
public:
    explicit Server(std::string path) : path_(std::move(path)), listener_(listenOn(path_)) {}
    ~Server() override {
        for (auto& connection : connections_) close(connection->fd);
        close(listener_);
        unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

    void watch(Watch& watch) override {
        std::erase_if(connections_, [](const auto& connection) {
            if (connection->gone) close(connection->fd);
            return connection->gone;
        });
        watch.add(listener_, POLLIN, [this](short) {
            for (;;) {
                const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) return;
                auto connection = std::make_unique<Connection>();
                connection->fd = fd;
                connections_.push_back(std::move(connection));
            }
        });
        for (auto& owned : connections_) {
            Connection* connection = owned.get();
            watch.add(connection->fd, static_cast<short>(POLLIN | (connection->out.empty() ? 0 : POLLOUT)),
                      [this, connection](short events) {
                          if (events & POLLOUT) connection->flush();
                          if (!(events & (POLLIN | POLLHUP | POLLERR))) return;
                          const bool open = connection->receive();
                          const std::int64_t when = nowNs();
                          takeLines(connection->in,
                                    [&](std::string_view line) { onLine(*connection, line, when); });
                          if (!open) connection->gone = true;
                      });
        }
    }

protected:
    virtual void onLine(Connection& connection, std::string_view line, std::int64_t when) = 0;

private:
    std::string path_;
    int listener_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

// ---- Driver end: the simulated IOKit ----------------------------------------------------

constexpr std::int32_t badArgument = -536870206;
constexpr std::int32_t notOpen = -536870195;

struct Entry {
    std::uint64_t id;
    std::string name;
    std::vector<std::string> classes;
    json properties;
    std::uint64_t parent;  // 0: none
};

class Driver : public Server {
public:
    Driver(std::string path, Stamps& stamps) : Server(std::move(path)), stamps_(stamps) {
        const std::vector<std::string> multitouch{"AppleMultitouchDevice", "IOService"};
        entries_ = {
            {1, "CorvaneInputControl", {"CorvaneInputControl", "IOService"}, json::object(), 0},
            {2, "CorvaneVirtualTrackpad", {"IOHIDDevice", "IOService"},
             {{"SerialNumber", "Corvane-DriverKit-Trackpad"}, {"VendorID", 1452}, {"ProductID", 804}}, 0},
            {3, "AppleMultitouchDevice", multitouch, json::object(), 2},
            {4, "CorvaneVirtualMouse", {"IOHIDDevice", "IOService"},
             {{"SerialNumber", "Corvane-DriverKit-Mouse"}, {"VendorID", 1452}, {"ProductID", 803}}, 0},
            {5, "AppleMultitouchDevice", multitouch, json::object(), 4},
        };
    }

    std::int64_t frames = 0;    // frame commands on selector 0
    std::int64_t neutrals = 0;  // every other accepted command
    std::int64_t requests = 0;

protected:
    void onLine(Connection& connection, std::string_view line, std::int64_t when) override {
        ++requests;
        // The hot request first, without a JSON parse: a structure call carrying a frame.
        if (line.find("\"op\":\"call\"") != std::string::npos) {
            connection.send(call(connection, line, when));
            return;
        }
        const json request = json::parse(line, nullptr, false);
        json answer = {{"result", badArgument}};
        if (request.is_object()) answer = handle(connection, request);
        connection.send(answer.dump() + "\n");
    }

private:
    // The value of "key" in a flat JSON line: a string's contents or a number's digits.
    static std::string_view field(std::string_view line, std::string_view key) {
        std::size_t at = line.find(key);
        while (at != std::string_view::npos &&
               (at == 0 || line[at - 1] != '"' || line.substr(at + key.size()).substr(0, 2) != "\":"))
            at = line.find(key, at + 1);
        if (at == std::string_view::npos) return {};
        std::size_t from = at + key.size() + 2;
        if (from < line.size() && line[from] == '"') {
            const std::size_t close = line.find('"', from + 1);
            return close == std::string_view::npos ? std::string_view() : line.substr(from + 1, close - from - 1);
        }
        std::size_t to = from;
        while (to < line.size() && line[to] != ',' && line[to] != '}') ++to;
        return line.substr(from, to - from);
    }

    std::string call(Connection& connection, std::string_view line, std::int64_t when) {
        if (!connection.open) return "{\"result\":" + std::to_string(notOpen) + "}\n";
        const std::string_view selector = field(line, "selector");
        const std::string_view input = field(line, "input");
        if (selector == "2") return "{\"output\":\"01" + std::string(222, '0') + "\",\"result\":0}\n";
        if (selector != "0" && selector != "1") return "{\"result\":" + std::to_string(badArgument) + "}\n";
        if (selector == "0" && input.starts_with("fc435631")) {
            ++frames;
            if (auto index = indexFromPayloadHex(input.substr(8))) stamps_.arrive(*index, when);
        } else {
            ++neutrals;
        }
        return "{\"output\":\"\",\"result\":0}\n";
    }

    const Entry* find(const json& id) const {
        if (!id.is_number_unsigned()) return nullptr;
        for (const Entry& entry : entries_)
            if (entry.id == id.get<std::uint64_t>()) return &entry;
        return nullptr;
    }

    json handle(Connection& connection, const json& request) {
        const std::string op = request.value("op", "");
        if (op == "match") {
            json services = json::array();
            for (const Entry& entry : entries_) {
                if (request.contains("name") && request["name"] == entry.name) services.push_back(entry.id);
                if (request.contains("class") && request["class"].is_string() &&
                    std::ranges::count(entry.classes, request["class"].get<std::string>()))
                    services.push_back(entry.id);
            }
            return {{"result", 0}, {"services", services}};
        }
        if (op == "property" || op == "search") {
            const std::string key = request.value("key", "");
            for (const Entry* entry = find(request.value("service", json())); entry;
                 entry = op == "search" ? find(json(entry->parent)) : nullptr)
                if (entry->properties.contains(key)) return {{"result", 0}, {"value", entry->properties[key]}};
            return {{"result", 0}, {"value", nullptr}};
        }
        if (op == "descendants") {
            json services = json::array();
            const Entry* root = find(request.value("service", json()));
            for (const Entry& entry : entries_)
                if (root && entry.parent == root->id)
                    services.push_back({{"id", entry.id}, {"classes", entry.classes}});
            return {{"result", 0}, {"services", services}};
        }
        if (op == "open") {
            const Entry* service = find(request.value("service", json()));
            if (!service || service->id != 1 || request.value("type", -1) != 0) return {{"result", badArgument}};
            connection.open = true;
            return {{"result", 0}};
        }
        if (op == "close") {
            connection.open = false;
            return {{"result", 0}};
        }
        return {{"result", badArgument}};
    }

    Stamps& stamps_;
    std::vector<Entry> entries_;
};

// ---- The relay's far end: raw console lines --------------------------------------------

class LineSink : public Server {
public:
    LineSink(std::string path, Stamps& stamps) : Server(std::move(path)), stamps_(stamps) {}

protected:
    void onLine(Connection&, std::string_view line, std::int64_t when) override {
        const std::size_t space = line.rfind(' ');
        if (space == std::string::npos) return;
        if (auto index = indexFromPayloadHex(line.substr(space + 1))) stamps_.arrive(*index, when);
    }

private:
    Stamps& stamps_;
};

// ---- Child processes ----------------------------------------------------------------------

class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
          const std::string& log)
        : log_(log) {
        pid_ = fork();
        if (pid_ < 0) fail("fork failed");
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDONLY);
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            for (const auto& [key, value] : environment) setenv(key.c_str(), value.c_str(), 1);
            std::vector<char*> args;
            for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() { stop(); }

    pid_t pid() const { return pid_; }

    bool running() {
        if (exited_) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
        return !exited_;
    }

    void requireRunning() {
        if (!running()) fail("the child " + std::to_string(pid_) + " ended early; its output:\n" + tail());
    }

    // SIGTERM, serving both ends meanwhile (the helper cleans up through them); SIGKILL after 5 s.
    void stop() {
        if (exited_ || pid_ <= 0) return;
        kill(pid_, SIGTERM);
        pumpUntil(nowNs() + 5000000000LL, [this] { return !running(); });
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            exited_ = true;
        }
    }

    // Nanoseconds the process has waited for a CPU while runnable (the second schedstat figure).
    std::int64_t runDelayNs() const {
        std::ifstream schedstat("/proc/" + std::to_string(pid_) + "/schedstat");
        std::int64_t cpu = 0, delay = -1;
        schedstat >> cpu >> delay;
        return delay;
    }

    // Nanoseconds the process has spent on a CPU so far.
    std::int64_t cpuNs() const {
        std::ifstream schedstat("/proc/" + std::to_string(pid_) + "/schedstat");
        std::int64_t ns = -1;
        if (schedstat >> ns) return ns;
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i) fields >> skip;
        std::int64_t user = 0, system = 0;
        fields >> user >> system;
        return (user + system) * (1000000000 / sysconf(_SC_CLK_TCK));
    }

    // A "Vm..." figure of /proc/PID/status, in kB.
    std::int64_t memoryKb(const std::string& key) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with(key + ":")) return std::atoll(line.c_str() + key.size() + 1);
        return -1;
    }

    std::string tail() const {
        std::ifstream in(log_);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
    }

private:
    std::string log_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

std::int64_t ownCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- Figures ------------------------------------------------------------------------------

struct Spread {
    std::size_t count = 0;
    double p50 = 0, p99 = 0, max = 0;  // microseconds
};

Spread spread(std::vector<double> values) {
    Spread s;
    s.count = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
        return values[std::min(values.size(), std::max<std::size_t>(rank, 1)) - 1];
    };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
    s.max = values.back();
    return s;
}

void print(const std::string& key, double value, int decimals = 1) {
    std::printf("%s=%.*f\n", key.c_str(), decimals, value);
}
void print(const std::string& key, std::int64_t value) {
    std::printf("%s=%lld\n", key.c_str(), static_cast<long long>(value));
}

void printSpread(const std::string& prefix, const Spread& s) {
    print(prefix + ".count", static_cast<std::int64_t>(s.count));
    print(prefix + ".p50_us", s.p50);
    print(prefix + ".p99_us", s.p99);
    print(prefix + ".max_us", s.max);
}

// ---- Options ------------------------------------------------------------------------------

struct Options {
    std::string scenario;
    std::string helper;
    std::string socat = "/usr/bin/socat";
    std::string workDir;
    bool ownWorkDir = false;  // made here, removed after a clean run
    long reports = 10000;
    long gapUs = 500;
    double seconds = 0;
    long rate = 250;
    int pin = -1;  // a CPU for this process and its children, or -1: the scheduler's choice
    std::vector<long> rates{1000, 2500, 5000, 10000, 15000, 20000, 25000, 30000, 40000, 50000, 60000, 80000};
};

Options parse(int argc, char** argv) {
    Options o;
    if (argc < 2) fail("usage: corvane-whole-path latency|rate|load|idle --helper PATH [options]");
    o.scenario = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) fail(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--helper") o.helper = value;
        else if (arg == "--socat") o.socat = value;
        else if (arg == "--work-dir") o.workDir = value;
        else if (arg == "--reports") o.reports = std::stol(value);
        else if (arg == "--gap-us") o.gapUs = std::stol(value);
        else if (arg == "--seconds") o.seconds = std::stod(value);
        else if (arg == "--rate") o.rate = std::stol(value);
        else if (arg == "--pin") o.pin = std::stoi(value);
        else if (arg == "--rates") {
            o.rates.clear();
            std::istringstream list(value);
            std::string item;
            while (std::getline(list, item, ',')) o.rates.push_back(std::stol(item));
        } else fail("unknown option " + arg);
    }
    if (o.helper.empty()) fail("--helper is required");
    if (o.workDir.empty()) {
        char pattern[] = "/tmp/corvane-whole-path.XXXXXX";
        if (!mkdtemp(pattern)) fail("mkdtemp failed");
        o.workDir = pattern;
        o.ownWorkDir = true;
    }
    return o;
}

// ---- One helper between the two ends ------------------------------------------------------

// One route from a bridge to a far end, with the process between them. The process is stopped
// first, while both ends still serve it (the helper cleans up through them).
struct Route {
    Stamps stamps;
    Bridge bridge;
    std::unique_ptr<Server> end;   // the driver, or the relay's sink
    std::unique_ptr<Child> child;  // the helper, or socat

    explicit Route(bool answers) : bridge(stamps, answers) {}
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;
    ~Route() {
        child.reset();
        std::erase(endpoints, &bridge);
        std::erase(endpoints, end.get());
    }
    Child& process() { return *child; }

    // Sends reports that hold nothing until one comes through (which arms the helper's trackpad),
    // once the stream is up.
    void arm(std::int64_t patienceNs, const std::string& failure) {
        const std::int64_t deadline = nowNs() + patienceNs;
        while (nowNs() < deadline) {
            child->requireRunning();
            if (!bridge.streaming()) {
                pumpUntil(std::min(deadline, nowNs() + 20000000), [&] { return bridge.streaming(); });
                continue;
            }
            const std::uint32_t index = bridge.report(false);
            if (pumpUntil(nowNs() + 50000000, [&] { return stamps.hasArrived(index); })) return;
        }
        fail(failure + "; its output:\n" + child->tail());
    }
};

// The helper between the bridge and the driver. The service finds no bridge (the driver
// publishes none), so its pseudo-terminal stays out of the poll set.
struct HelperRoute : Route {
    HelperRoute(const Options& o, bool service) : Route(true) {
        end = std::make_unique<Driver>(o.workDir + "/iokit.sock", stamps);
        if (!service) endpoints.push_back(&bridge);
        endpoints.push_back(end.get());
        mkdir((o.workDir + "/state").c_str(), 0755);
        std::vector<std::string> argv{o.helper};
        if (service) argv.push_back("--service");
        else argv.insert(argv.end(), {"--port", bridge.path()});
        const std::map<std::string, std::string> environment{{"CORVANE_IOKIT_SOCKET", end->path()},
                                                             {"CORVANE_STATE_DIR", o.workDir + "/state"}};
        child = std::make_unique<Child>(argv, environment, o.workDir + (service ? "/service.log" : "/helper.log"));
    }
    Driver& driver() { return static_cast<Driver&>(*end); }
    void arm() { Route::arm(15000000000LL, "the helper never forwarded a report"); }
};

// The relay of the same route: socat from a second pseudo-terminal to a socket of ours.
struct RelayRoute : Route {
    explicit RelayRoute(const Options& o) : Route(false) {
        end = std::make_unique<LineSink>(o.workDir + "/relay.sock", stamps);
        endpoints.push_back(&bridge);
        endpoints.push_back(end.get());
        child = std::make_unique<Child>(std::vector<std::string>{o.socat, "-u", "OPEN:" + bridge.path() + ",raw,echo=0",
                                                                 "UNIX-CONNECT:" + end->path()},
                                        std::map<std::string, std::string>{}, o.workDir + "/socat.log");
    }
    void arm() { Route::arm(5000000000LL, "the relay never passed a line on"); }
};

// Closed loop: one report, wait for it (at most 1 s), pause, the next.
template <typename Route>
void closedLoop(Route& route, long count, long gapUs, std::vector<double>& latencies, std::int64_t& lost) {
    for (long i = 0; i < count; ++i) {
        const std::uint32_t index = route.bridge.report(true);
        if (pumpUntil(nowNs() + 1000000000LL, [&] { return route.stamps.hasArrived(index); }))
            latencies.push_back(static_cast<double>(route.stamps.arrived[index] - route.stamps.sent[index]) / 1000.0);
        else
            ++lost;
        pumpUntil(nowNs() + gapUs * 1000);
    }
}

void latency(const Options& o) {
    HelperRoute helper(o, false);
    RelayRoute relay(o);
    helper.arm();
    relay.arm();
    std::vector<double> viaHelper, viaRelay;
    std::int64_t lostHelper = 0, lostRelay = 0;
    const int streamsBefore = helper.bridge.streams();
    // Report by report in turn, so a change in the machine's load falls on both routes alike.
    const long block = 1;
    for (long done = 0; done < o.reports; done += block) {
        const long n = std::min(block, o.reports - done);
        closedLoop(helper, n, o.gapUs, viaHelper, lostHelper);
        closedLoop(relay, n, o.gapUs, viaRelay, lostRelay);
    }
    if (const char* trace = std::getenv("CORVANE_BENCH_TRACE")) {
        for (auto [label, stamps] : {std::pair{"helper", &helper.stamps}, std::pair{"relay", &relay.stamps}}) {
            std::ofstream out(std::string(trace) + ".latency." + label);
            for (std::size_t i = 0; i < stamps->sent.size(); ++i)
                out << i << ' ' << stamps->sent[i] << ' ' << (stamps->arrived[i] ? stamps->arrived[i] : -1) << '\n';
        }
    }
    const Spread h = spread(viaHelper), r = spread(viaRelay);
    printSpread("latency.helper", h);
    print("latency.helper.lost", lostHelper);
    print("latency.helper.stream_renewals", static_cast<std::int64_t>(helper.bridge.streams() - streamsBefore));
    printSpread("latency.relay", r);
    print("latency.relay.lost", lostRelay);
    print("latency.ratio.p50", h.p50 / r.p50, 2);
    print("latency.ratio.p99", h.p99 / r.p99, 2);
    print("latency.gap_us", static_cast<std::int64_t>(o.gapUs));
}

struct StepResult {
    std::int64_t sent = 0, received = 0;
    Spread lag;
    double cpuPercent = 0;     // the route's process (the helper or the relay)
    double waitPercent = 0;    // the route's process runnable but waiting for a CPU
    double rigCpuPercent = 0;  // this process: both ends of the route
    int renewals = 0;
};

// Open loop: report k is due at start + k / rate; due reports go out together, as the bridge's
// USB packets would carry them. Lag is arrival minus due time, so a backlog anywhere counts.
template <typename Route>
StepResult openLoop(Route& route, long rate, double seconds, const std::string& label) {
    StepResult result;
    const auto total = static_cast<std::int64_t>(static_cast<double>(rate) * seconds);
    const std::int64_t first = static_cast<std::int64_t>(route.stamps.sent.size());
    const int streamsBefore = route.bridge.streams();
    const std::int64_t start = nowNs() + 1000000;
    const std::int64_t cpuBefore = route.process().cpuNs();
    const std::int64_t delayBefore = route.process().runDelayNs();
    const std::int64_t rigBefore = ownCpuNs();
    const double interval = 1e9 / static_cast<double>(rate);
    std::int64_t k = 0;
    while (k < total) {
        const std::int64_t now = nowNs();
        while (k < total && start + static_cast<std::int64_t>(static_cast<double>(k) * interval) <= now)
            route.bridge.queueReport(true, start + static_cast<std::int64_t>(static_cast<double>(k++) * interval));
        route.bridge.flush();
        if (route.bridge.backlog() > (64u << 20)) break;  // hopeless: the helper stopped reading
        const std::int64_t due = start + static_cast<std::int64_t>(static_cast<double>(k) * interval);
        pumpOnce(std::max(due, nowNs()));
    }
    const std::int64_t end = nowNs();
    const std::int64_t cpuAfter = route.process().cpuNs();
    const std::int64_t rigAfter = ownCpuNs();
    const std::int64_t delayAfter = route.process().runDelayNs();
    const std::int64_t last = static_cast<std::int64_t>(route.stamps.sent.size());
    pumpUntil(nowNs() + 1000000000LL, [&] { return route.stamps.hasArrived(static_cast<std::uint32_t>(last - 1)); });
    pumpUntil(nowNs() + 20000000);  // stragglers
    if (const char* trace = std::getenv("CORVANE_BENCH_TRACE")) {
        std::ofstream out(std::string(trace) + "." + label + "." + std::to_string(rate));
        for (std::int64_t i = first; i < last; ++i)
            out << i << ' ' << route.stamps.sent[i] - start << ' '
                << (route.stamps.arrived[i] ? route.stamps.arrived[i] - start : -1) << '\n';
    }
    std::vector<double> lags;
    for (std::int64_t i = first; i < last; ++i)
        if (route.stamps.arrived[i])
            lags.push_back(static_cast<double>(route.stamps.arrived[i] - route.stamps.sent[i]) / 1000.0);
    result.sent = last - first;
    result.received = static_cast<std::int64_t>(lags.size());
    result.lag = spread(std::move(lags));
    result.cpuPercent = 100.0 * static_cast<double>(cpuAfter - cpuBefore) / static_cast<double>(end - start);
    result.waitPercent = 100.0 * static_cast<double>(delayAfter - delayBefore) / static_cast<double>(end - start);
    result.rigCpuPercent = 100.0 * static_cast<double>(rigAfter - rigBefore) / static_cast<double>(end - start);
    result.renewals = route.bridge.streams() - streamsBefore;
    return result;
}

// Steps up through the rates until one is not sustained; returns the highest sustained.
template <typename Route>
long sweep(Route& route, const std::string& name, const std::vector<long>& rates, double seconds) {
    long best = 0;
    for (long r : rates) {
        route.arm();
        pumpUntil(nowNs() + 100000000);
        const StepResult step = openLoop(route, r, seconds, name);
        // Falling behind: a report lost, the stream renewed, or a backlog that shows in the lag.
        const bool sustained = step.received == step.sent && step.renewals == 0 && step.lag.p99 < 20000;
        std::printf("%s.step rate=%ld sent=%lld received=%lld lag_p50_us=%.1f lag_p99_us=%.1f lag_max_us=%.1f "
                    "cpu_pct=%.1f cpu_wait_pct=%.1f rig_cpu_pct=%.1f renewals=%d sustained=%s\n",
                    name.c_str(), r, static_cast<long long>(step.sent), static_cast<long long>(step.received),
                    step.lag.p50, step.lag.p99, step.lag.max, step.cpuPercent, step.waitPercent, step.rigCpuPercent,
                    step.renewals, sustained ? "yes" : "no");
        std::fflush(stdout);
        if (!sustained) break;
        best = r;
        pumpUntil(nowNs() + 300000000);  // let the route settle before the next step
    }
    print(name + ".sustained_max", static_cast<std::int64_t>(best));
    return best;
}

// The transport's own limit: a child process that does nothing but the helper's synchronous
// call, back to back, against the same driver end. No helper that makes one synchronous driver
// call per report can forward more reports per second than this on the same machine.
// Every CPU this process may use, to be restored after a temporary pin.
cpu_set_t currentCpus() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    return cpus;
}

void pinTo(int cpu) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(cpu, &cpus);
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) fail("cannot pin to CPU " + std::to_string(cpu));
}

// `rigCpu` and `clientCpu` place this process (the driver end) and the calling child.
double transportCallsPerSecond(const std::string& socketPath, long calls, int rigCpu, int clientCpu) {
    const cpu_set_t before = currentCpus();
    pinTo(rigCpu);
    int results[2];
    if (pipe2(results, O_CLOEXEC) != 0) fail("pipe failed");
    const pid_t child = fork();
    if (child < 0) fail("fork failed");
    if (child == 0) {
        close(results[0]);
        pinTo(clientCpu);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath.c_str());
        double rate = 0;
        auto exchange = [fd](const std::string& request) {
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
                return false;
            char answer[256];
            for (;;) {
                const ssize_t n = recv(fd, answer, sizeof answer, 0);
                if (n <= 0) return false;
                if (std::memchr(answer, '\n', static_cast<std::size_t>(n))) return true;
            }
        };
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            exchange("{\"op\":\"open\",\"service\":1,\"type\":0}\n")) {
            const std::string call = "{\"input\":\"fc435631" + payloadHex(0xFFFFFFFFu, true) +
                                     "\",\"op\":\"call\",\"outputSize\":0,\"selector\":0}\n";
            const std::int64_t start = nowNs();
            long done = 0;
            while (done < calls && exchange(call)) ++done;
            rate = static_cast<double>(done) * 1e9 / static_cast<double>(nowNs() - start);
        }
        const ssize_t ignored = write(results[1], &rate, sizeof rate);
        (void)ignored;
        _exit(0);
    }
    close(results[1]);
    int status = 0;
    pumpUntil(nowNs() + 60000000000LL, [&] { return waitpid(child, &status, WNOHANG) == child; });
    double rate = 0;
    if (read(results[0], &rate, sizeof rate) != sizeof rate) rate = 0;
    close(results[0]);
    sched_setaffinity(0, sizeof before, &before);
    return rate;
}

// With --pin, every process of the route shares one CPU, so no report waits for another CPU
// to wake up; the bare transport and the relay are then left out (the unpinned run measures
// the transport both ways, and the relay is far above the helper either way).
void rate(const Options& o) {
    const cpu_set_t allCpus = currentCpus();
    const double seconds = o.seconds > 0 ? o.seconds : 2.0;
    const std::string name = o.pin >= 0 ? "rate.pinned" : "rate";
    print(name + ".step_seconds", seconds);
    {
        HelperRoute route(o, false);
        sweep(route, name + ".helper", o.rates, seconds);
        if (o.pin >= 0) return;
        // The bare transport, placed both ways: across the two cores and on one.
        if (CPU_COUNT(&allCpus) >= 2)
            print(name + ".transport_cross_core_calls_per_s",
                  transportCallsPerSecond(route.driver().path(), 20000, 0, 1), 0);
        print(name + ".transport_one_core_calls_per_s", transportCallsPerSecond(route.driver().path(), 20000, 0, 0),
              0);
    }
    RelayRoute relay(o);
    sweep(relay, name + ".relay", o.rates, seconds);
}

void load(const Options& o) {
    HelperRoute route(o, false);
    const double seconds = o.seconds > 0 ? o.seconds : 30.0;
    route.arm();
    pumpUntil(nowNs() + 500000000);
    const StepResult step = openLoop(route, o.rate, seconds, "load");
    print("load.rate", static_cast<std::int64_t>(o.rate));
    print("load.seconds", seconds);
    print("load.sent", step.sent);
    print("load.received", step.received);
    print("load.lag_p50_us", step.lag.p50);
    print("load.lag_p99_us", step.lag.p99);
    print("load.helper_cpu_pct", step.cpuPercent, 3);
    print("load.helper_peak_rss_kb", route.child->memoryKb("VmHWM"));
    print("load.helper_rss_kb", route.child->memoryKb("VmRSS"));
    print("load.renewals", static_cast<std::int64_t>(step.renewals));
}

void idle(const Options& o) {
    HelperRoute route(o, true);
    const double seconds = o.seconds > 0 ? o.seconds : 30.0;
    pumpUntil(nowNs() + 2000000000LL);  // let the service settle into its search
    route.child->requireRunning();
    const std::int64_t start = nowNs();
    const std::int64_t cpuBefore = route.child->cpuNs();
    const std::int64_t requestsBefore = route.driver().requests;
    pumpUntil(start + static_cast<std::int64_t>(seconds * 1e9));
    const std::int64_t cpuAfter = route.child->cpuNs();
    const std::int64_t end = nowNs();
    route.child->requireRunning();
    print("idle.seconds", seconds);
    const double cpuPercent = 100.0 * static_cast<double>(cpuAfter - cpuBefore) / static_cast<double>(end - start);
    print("idle.service_cpu_pct", cpuPercent, 3);
    print("idle.service_peak_rss_kb", route.child->memoryKb("VmHWM"));
    print("idle.driver_requests_per_s",
          static_cast<double>(route.driver().requests - requestsBefore) / (static_cast<double>(end - start) / 1e9));
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    try {
        o = parse(argc, argv);
        if (o.pin >= 0) pinTo(o.pin);
        if (o.scenario == "latency") latency(o);
        else if (o.scenario == "rate") rate(o);
        else if (o.scenario == "load") load(o);
        else if (o.scenario == "idle") idle(o);
        else fail("unknown scenario " + o.scenario);
        std::fflush(stdout);
        if (o.ownWorkDir) std::filesystem::remove_all(o.workDir);
        return 0;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "corvane-whole-path: %s\n", error.what());
        if (!o.workDir.empty()) std::fprintf(stderr, "corvane-whole-path: logs kept in %s\n", o.workDir.c_str());
        return 1;
    }
}
