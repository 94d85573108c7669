/*
 * Runs the virtual driver as a child process for one test and talks to it over a Unix socket in a
 * temporary directory. The constructor makes the directory and starts the child before it
 * publishes the socket path in the environment. The sim operations go through command(), which
 * sends one JSON line with request() and turns a refusal into an exception. The destructor undoes
 * the setup in reverse: variable, process, directory.
 */
#include "support/VirtualDriver.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvane::testing {

std::string VirtualDriver::program() { return CORVANE_BINARY_DIR "/tools/virtual-driver/corvane-virtual-driver"; }

VirtualDriver::VirtualDriver(const std::vector<std::string>& arguments) {
    char pattern[] = "/tmp/corvane-driver-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    socket_ = directory_ + "/iokit.sock";
    start(arguments);
    setenv("CORVANE_IOKIT_SOCKET", socket_.c_str(), 1);
}

void VirtualDriver::start(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"--socket", socket_};
    all.insert(all.end(), arguments.begin(), arguments.end());
    process_ = std::make_unique<ChildProcess>(program(), all);
    // Waiting for the listening message means a later connect() finds the socket in place; after
    // ten seconds without it, the child's stderr goes into the exception.
    if (!process_->waitForStdout("virtual driver listening on", std::chrono::seconds(10)))
        throw std::runtime_error("the virtual driver did not start: " + process_->text(ChildProcess::Stream::err));
}

void VirtualDriver::crash(const std::vector<std::string>& arguments) {
    process_->sendSignal(SIGKILL);
    // Reaps the killed child before start() replaces process_. The socket path stays the same, so
    // the environment variable set by the constructor still holds.
    process_->waitForExit(std::chrono::seconds(5));
    start(arguments);  // it replaces the stale socket file the killed one left
}

// Sends `fields` under `op` and throws, with the answer, unless the driver took it.
static nlohmann::json command(VirtualDriver& driver, const std::string& op, nlohmann::json fields = nlohmann::json::object()) {
    fields["op"] = op;
    const std::string answer = driver.request(fields.dump());
    // With exceptions off, an unreadable or empty answer comes back as discarded. An answer
    // without a result counts as -1, so it is refused too.
    nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
    if (parsed.is_discarded() || parsed.value("result", -1) != 0)
        throw std::runtime_error("the virtual driver refused " + fields.dump() + ": " + answer);
    return parsed;
}

void VirtualDriver::restart() { command(*this, "sim.restart"); }

std::uint64_t VirtualDriver::addSerial(const std::string& path, int vendor, int product) {
    return command(*this, "sim.addSerial", {{"path", path}, {"vendor", vendor}, {"product", product}})
        .value("id", std::uint64_t{0});
}

void VirtualDriver::removeSerial(std::uint64_t id) { command(*this, "sim.removeSerial", {{"id", id}}); }

void VirtualDriver::fault(const DriverFault& fault) { command(*this, "sim.fault", fault.fields); }

nlohmann::json VirtualDriver::state() { return command(*this, "sim.state"); }

VirtualDriver::~VirtualDriver() {
    unsetenv("CORVANE_IOKIT_SOCKET");
    process_->sendSignal(SIGTERM);
    process_->waitForExit(std::chrono::seconds(5));
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

// Opens a new connection for each request, so nothing is kept between calls and a restarted driver
// is reached the same way.
std::string VirtualDriver::request(const std::string& json) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed structure supplies the
    // terminator.
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("cannot reach the virtual driver");
    }
    std::string line = json + "\n";
    // MSG_NOSIGNAL turns a vanished peer into an error return, where SIGPIPE would end the test
    // process.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        close(fd);
        throw std::runtime_error("cannot write to the virtual driver");
    }
    std::string answer;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
    // Reading stops at the newline or when the driver hangs up, so the answer may be empty or cut
    // short.
    close(fd);
    return answer;
}

} // namespace corvane::testing
