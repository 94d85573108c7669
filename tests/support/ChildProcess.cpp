/*
 * Starts a program with its standard streams on pipes and turns its output into lines while a test
 * waits. No thread reads in the background: pump() polls and drains both pipes, and the waits,
 * lines() and the destructor call it. Bytes gather in a partial line that joins the stream's list
 * at LF, and waitForLine() searches that list from the last match on. Once status_ is set the
 * child has been reaped, and its pid is not signalled again.
 */
#include "support/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace corvane::testing {

namespace {

std::runtime_error systemError(const std::string& what, int error) {
    return std::runtime_error(what + ": " + std::strerror(error));
}

// A close-on-exec descriptor above the standard three, so that the child's dup2 onto 0, 1 or 2
// always makes a fresh, inheritable copy.
int above2(int fd) {
    if (fd > 2) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        return fd;
    }
    // A pipe end that landed on 0, say because the test process has its input closed, moves to 3
    // or higher. errno is kept before close() can change it.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    close(fd);
    if (moved < 0) throw systemError("fcntl", error);
    return moved;
}

// Owns both ends until they are taken. Taking one leaves -1 behind, so the destructor closes only
// what remains.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        if (pipe(ends) != 0) throw systemError("pipe", errno);
        read = above2(ends[0]);
        write = above2(ends[1]);
    }
    ~Pipe() {
        if (read >= 0) close(read);
        if (write >= 0) close(write);
    }
    int takeRead() { return std::exchange(read, -1); }
    int takeWrite() { return std::exchange(write, -1); }
};

// Under the sanitizer build a child that hits a finding (or a libstdc++ assertion) stops with a
// report on its standard error; so does the Linux IOKit stand-in for a reference misused or
// left alive at exit. The test fails on it even when it never looks at that stream or at the
// exit status.
void failOnSanitizerReport(const std::string& line) {
    for (const char* marker :
         {"runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": Assertion '", "linux-iokit: "})
        if (line.find(marker) != std::string::npos) ADD_FAILURE() << "sanitizer report from a child process: " << line;
}

// The time left, clamped to 0..cap. With 5 s left and a cap of 50 it gives 50; past the deadline
// it gives 0, since poll() would take a negative value as no time limit.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline, int cap) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, cap));
}

} // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment) {
    Pipe input, outputPipe, errorPipe;

    std::vector<std::string> argvStorage{program};
    argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers are taken once argvStorage is complete, because growth could move the strings
    // they point into.
    for (auto& argument : argvStorage) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        // The first '=' splits the entry, so "A=b=c" is the name A with the value "b=c". Merging
        // by name makes an override replace the inherited entry instead of adding a second one.
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        merged[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    for (const auto& [name, value] : environment) merged[name] = value;
    std::vector<std::string> envStorage;
    for (const auto& [name, value] : merged) envStorage.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : envStorage) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only these copies survive the exec. The child therefore keeps no write end of its own input,
    // which would hide the end of input after closeStdin().
    posix_spawn_file_actions_adddup2(&actions, input.read, 0);
    posix_spawn_file_actions_adddup2(&actions, outputPipe.write, 1);
    posix_spawn_file_actions_adddup2(&actions, errorPipe.write, 2);

    // The test process may ignore or block signals (SIGPIPE for one); the child must not.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without these flags posix_spawn ignores the signal sets given above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // posix_spawn returns the error number itself, so errno is not consulted.
    int result = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        pid_ = -1;
        throw systemError("cannot start " + program, result);
    }

    // The ends not taken here close when the Pipe objects go. If the parent kept the write ends,
    // reading the output would never reach the end of the stream.
    stdin_ = input.takeWrite();
    out_.fd = outputPipe.takeRead();
    err_.fd = errorPipe.takeRead();
    // Each pipe end has its own status flags, so the child's ends stay blocking.
    for (int fd : {stdin_, out_.fd, err_.fd}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Reads what is left, so that a report the test never waited for is still seen.
    pump(0);
    for (int fd : {stdin_, out_.fd, err_.fd})
        if (fd >= 0) close(fd);
}

bool ChildProcess::writeStdin(std::string_view bytes) {
    if (stdin_ < 0) return false;
    // A child that has gone away must not take the test process down with SIGPIPE.
    struct sigaction ignore{}, previous{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool written = true;
    while (!bytes.empty()) {
        ssize_t n = write(stdin_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // A full pipe (EAGAIN) is tried again after a poll of at most 20 ms, until the 5 s are
        // over. Other errors, such as EPIPE once the read end is gone, give up at once.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            written = false;
            break;
        }
        pollfd entry{stdin_, POLLOUT, 0};
        poll(&entry, 1, millisecondsUntil(deadline, 20));
    }
    // The signal disposition is process-wide, so the previous one is restored on success and
    // failure alike.
    sigaction(SIGPIPE, &previous, nullptr);
    return written;
}

void ChildProcess::closeStdin() {
    if (stdin_ < 0) return;
    close(stdin_);
    stdin_ = -1;
}

void ChildProcess::sendSignal(int signal) {
    // An unreaped child keeps its pid even after it ends; once reaped, the number may belong to
    // another process.
    if (pid_ > 0 && !status_) kill(pid_, signal);
}

// Reads until the pipe is empty and keeps an unfinished line for the next call: "ab\r" followed by
// "\nc" gives the line "ab" and leaves "c" in partial.
void ChildProcess::drain(Output& output) {
    if (output.fd < 0) return;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(output.fd, buffer, sizeof buffer);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') {
                    output.partial.push_back(buffer[i]);
                    continue;
                }
                if (!output.partial.empty() && output.partial.back() == '\r') output.partial.pop_back();
                if (&output == &err_) failOnSanitizerReport(output.partial);
                output.lines.push_back(std::move(output.partial));
                // A moved-from string has no specified content, so it is cleared before the next
                // line starts.
                output.partial.clear();
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // End of the stream (or a broken one): keep an unterminated last line.
        if (!output.partial.empty()) output.lines.push_back(std::move(output.partial));
        output.partial.clear();
        close(output.fd);
        output.fd = -1;
        return;
    }
}

void ChildProcess::pump(int waitMs) {
    pollfd entries[2];
    nfds_t count = 0;
    for (Output* output : {&out_, &err_})
        if (output->fd >= 0) entries[count++] = pollfd{output->fd, POLLIN, 0};
    // When both streams have ended, poll() has nothing to watch and simply sleeps, which keeps
    // waitForExit() from spinning while the child lives on.
    if (waitMs > 0 || count > 0) poll(count ? entries : nullptr, count, waitMs);
    drain(out_);
    drain(err_);
}

// Only a match moves the index. With lines a, b and c, matching b sets it to 2, so a later wait
// can find c but not a. A wait that fails leaves it where it was.
std::optional<std::string> ChildProcess::waitForLine(Stream stream, const Predicate& predicate,
                                                     std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Output& target = output(stream);
    for (;;) {
        pump(0);
        for (std::size_t i = target.matched; i < target.lines.size(); ++i) {
            if (predicate(target.lines[i])) {
                target.matched = i + 1;
                return target.lines[i];
            }
        }
        // Checked after the search, so lines that came with the end of the stream or right at the
        // deadline still count.
        if (target.fd < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        pump(millisecondsUntil(deadline, 50));
    }
}

std::optional<std::string> ChildProcess::waitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
    std::string wanted(text);
    return waitForLine(
        Stream::out, [&wanted](const std::string& line) { return line.find(wanted) != std::string::npos; }, timeout);
}

std::optional<std::string> ChildProcess::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
    std::string wanted(text);
    return waitForLine(
        Stream::err, [&wanted](const std::string& line) { return line.find(wanted) != std::string::npos; }, timeout);
}

// The reference is to the live list, which later waits may extend, so references to its elements
// should not be kept.
const std::vector<std::string>& ChildProcess::lines(Stream stream) {
    pump(0);
    return output(stream).lines;
}

// lines() reads first, so partial is up to date: lines a and b with partial c give "a\nb\nc".
std::string ChildProcess::text(Stream stream) {
    std::string joined;
    for (const auto& line : lines(stream)) joined += line + "\n";
    return joined + output(stream).partial;
}

void ChildProcess::reap(int status) {
    ExitStatus result;
    if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    // Setting status_ also marks the pid as reaped. A child ended by SIGKILL has signal 9 and no
    // code.
    status_ = result;
}

bool ChildProcess::exited() {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return true;
    if (pid_ <= 0) return true;
    int status = 0;
    pid_t reaped = waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) reap(status);
    return status_.has_value();
}

ChildProcess::ExitStatus ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reap(status);
            // A child that ended by itself just before the kill keeps its own exit code, yet is
            // still marked as timed out.
            status_->timedOut = true;
            break;
        }
        pump(millisecondsUntil(deadline, 10));
    }
    // What the child wrote before it ended is still in the pipes.
    pump(0);
    return *status_;
}

} // namespace corvane::testing
