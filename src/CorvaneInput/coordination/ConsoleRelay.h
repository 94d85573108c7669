#pragma once
// The setup app's share of the bridge console: "console.sock" in the state directory, a local
// Unix socket with one client at a time. The helper copies the bridge's lines to the client
// and takes the client's command lines, less those that drive the input stream. It never
// reports an error: every fault of a client is answered by dropping it.
#include "CorvaneInput/base/OutputBacklog.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// A relay client's bytes into command lines, without a socket: a line ends at CR or LF and
// is kept only when `ConsoleRelay::allows` it.
class RelayLineFramer {
public:
    // Appends the allowed complete lines to `lines`; the partial line stays for the next call.
    void feed(std::string_view bytes, std::vector<std::string>& lines);
    void clear() { incoming_.clear(); }
    const std::string& partial() const { return incoming_; }

private:
    std::string incoming_;
};

class ConsoleRelay {
public:
    // The state directory joined with "console.sock".
    static std::string defaultPath();
    // Nothing when the socket cannot be set up.
    static std::unique_ptr<ConsoleRelay> create(const std::string& path);
    ~ConsoleRelay();
    ConsoleRelay(const ConsoleRelay&) = delete;
    ConsoleRelay& operator=(const ConsoleRelay&) = delete;

    const std::string& path() const { return path_; }
    bool isConnected() const { return client_ >= 0; }
    // True when a client may pass this line on to the bridge.
    static bool allows(std::string_view line);
    // Accepts a waiting client, returns the allowed lines it sent, writes pending output.
    std::vector<std::string> receive();
    // Queues one line for the client; a client that does not read is dropped.
    void send(std::string_view line);
    void drop();
    // Listens on a new socket at the same path, for one whose file is gone (its directory was
    // removed); a connected client stays. False when the socket cannot be set up again.
    bool rebind();

private:
    ConsoleRelay(std::string path, int listener);
    // A private, listening, non-blocking socket bound at `path` and the identity of its file;
    // -1 when it cannot be set up.
    static int listenAt(const std::string& path, std::uint64_t& device, std::uint64_t& inode);
    void flush();

    std::string path_;
    int listener_ = -1;
    int client_ = -1;
    RelayLineFramer incoming_;
    OutputBacklog outgoing_;
    // The socket file this relay bound, so that it never removes another process's socket.
    std::uint64_t socketDevice_ = 0;
    std::uint64_t socketInode_ = 0;
};

} // namespace corvane
