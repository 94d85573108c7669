// What a relay client sends. The framer must give the lines a plain reading of the protocol
// gives (split at CR or LF, kept only when printable ASCII, 1 to 80 bytes and not an input
// command, whatever spaces lead it), whatever the chunks the bytes arrive in; and the real
// relay, fed the same bytes by a client over its socket, must return the same lines.
#include "CorvaneInput/coordination/ConsoleRelay.h"
#include "support/Property.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace corvane;
using corvane::fuzz::require;
using corvane::fuzz::shown;

std::string stateDirectory;
std::unique_ptr<ConsoleRelay> relay;

bool allowedPlainly(std::string_view line) {
    if (line.empty() || line.size() > 80) return false;
    for (unsigned char c : line)
        if (c < 0x20 || c > 0x7E) return false;
    // The bridge splits commands at spaces, so leading ones do not hide an input command.
    while (line.starts_with(' ')) line.remove_prefix(1);
    return line != "input" && line.substr(0, 6) != "input ";
}

std::vector<std::string> linesPlainly(std::string_view bytes) {
    std::vector<std::string> lines;
    for (std::size_t end; (end = bytes.find_first_of("\r\n")) != std::string_view::npos; bytes.remove_prefix(end + 1))
        if (allowedPlainly(bytes.substr(0, end))) lines.emplace_back(bytes.substr(0, end));
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += shown(line) + " | ";
    return text;
}

// The bytes through a connected client, until the relay has read them all and seen the end.
std::vector<std::string> throughSocket(std::string_view bytes) {
    const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    relay->path().copy(address.sun_path, sizeof address.sun_path - 1);
    if (client < 0 || ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        corvane::fuzz::fail("a client can connect to the relay");
    // Far below the socket's buffer, so this never waits for the relay.
    if (::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        corvane::fuzz::fail("a client can write to the relay");
    ::shutdown(client, SHUT_WR);
    std::vector<std::string> lines;
    for (int turn = 0; turn < 1000; ++turn) {
        for (auto& line : relay->receive()) lines.push_back(std::move(line));
        if (turn > 0 && !relay->isConnected()) break;
    }
    require(!relay->isConnected(), "a client that closed its end is dropped");
    ::close(client);
    return lines;
}

void cleanUp() {
    relay.reset();
    ::rmdir(stateDirectory.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/corvane-relay-fuzz-XXXXXX";
    if (!mkdtemp(folder)) corvane::fuzz::fail("a state directory can be made");
    stateDirectory = folder;
    relay = ConsoleRelay::create(stateDirectory + "/console.sock");
    if (!relay) corvane::fuzz::fail("the relay can be created");
    std::atexit(cleanUp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> expected = linesPlainly(bytes);

    for (std::string_view line : expected)
        require(ConsoleRelay::allows(line), "allows accepts what the protocol allows", shown(line));
    // The whole input as one line, and each piece between terminators, judged alike.
    require(ConsoleRelay::allows(bytes) == allowedPlainly(bytes), "allows judges a line as the protocol does",
            shown(bytes));

    RelayLineFramer whole;
    std::vector<std::string> atOnce;
    whole.feed(bytes, atOnce);
    require(atOnce == expected, "the framer gives the protocol's lines",
            shown(bytes) + " gave " + joined(atOnce) + " not " + joined(expected));

    // The same bytes in chunks whose sizes the bytes themselves choose.
    RelayLineFramer pieces;
    std::vector<std::string> chunked;
    for (std::string_view rest = bytes; !rest.empty();) {
        const std::size_t take = std::min<std::size_t>(rest.size(), 1 + static_cast<unsigned char>(rest[0]) % 7);
        pieces.feed(rest.substr(0, take), chunked);
        rest.remove_prefix(take);
    }
    require(chunked == expected, "the lines do not depend on how the bytes are split", shown(bytes));
    require(pieces.partial() == whole.partial(), "the partial line does not depend on how the bytes are split");
    const std::size_t lastEnd = bytes.find_last_of("\r\n");
    const std::string_view tail = lastEnd == std::string_view::npos ? bytes : bytes.substr(lastEnd + 1);
    require(whole.partial() == tail.substr(0, 81), "the partial line is the unfinished line, kept to 81 bytes");

    require(throughSocket(bytes) == expected, "the relay returns over its socket what the framer gives", shown(bytes));
    return 0;
}
