#pragma once
// A program run as a child process with its standard input, output and error on pipes.
//
//   ChildProcess helper(CORVANE_BINARY_DIR "/CorvaneInput", {"--port", bridge.path(), "--dry-run"},
//                       {{"CORVANE_STATE_DIR", dir}});
//   ASSERT_TRUE(helper.waitForStdout("Helper started"));
//   helper.writeStdin("quit\n");
//   auto status = helper.waitForExit();
//   EXPECT_EQ(status.code, 0);
//
// Output is read without blocking whenever a wait or lines() runs, and split into lines (LF
// removed, and a CR just before it; a last line without LF appears once the stream ends).
// The child starts with default signal handling and an empty signal mask, whatever the test
// process has. Writing to a child that has exited does not raise SIGPIPE in the test process.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace corvane::testing {

class ChildProcess {
public:
    enum class Stream { out, err };
    using Predicate = std::function<bool(const std::string&)>;

    struct ExitStatus {
        std::optional<int> code;    // exit status when the child exited
        std::optional<int> signal;  // the signal that ended it
        bool timedOut = false;      // it had to be killed by waitForExit
    };

    // Starts `program` (a path, not searched in PATH) with `arguments` (argv[1]...) and the test
    // process's environment plus `environment` (entries override; an empty value still sets).
    // Throws std::runtime_error when the program cannot be started.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment = {});
    // Kills (SIGKILL) and reaps a child that is still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes all of `bytes` to the child's standard input (waiting up to 5 s while the pipe is
    // full). Returns false when the child no longer reads it (exited, or stdin closed).
    bool writeStdin(std::string_view bytes);
    void closeStdin();
    // Sends `signal` to the child if it has not been reaped yet.
    void sendSignal(int signal);

    // Waits until a line of `stream` that was not yet matched satisfies `predicate`. Lines are
    // matched in order: the search starts after the previous match on the same stream, so a
    // sequence of waits checks the order of the output. Returns the line, none on timeout or
    // when the stream ended without it.
    std::optional<std::string> waitForLine(Stream stream, const Predicate& predicate,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // A line of standard output (error) containing `text`.
    std::optional<std::string> waitForStdout(std::string_view text,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::optional<std::string> waitForStderr(std::string_view text,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Every line of `stream` received so far (reads what is available first).
    const std::vector<std::string>& lines(Stream stream);
    // The same joined with LF, for failure messages.
    std::string text(Stream stream);

    // Waits for the child to exit, reading its output meanwhile so it never stalls on a full
    // pipe. After `timeout` the child is killed with SIGKILL and `timedOut` is set.
    ExitStatus waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether the child has exited (reaps it without waiting).
    bool exited();

private:
    struct Output {
        int fd = -1;
        std::string partial;
        std::vector<std::string> lines;
        std::size_t matched = 0;  // lines before this index are behind the last match
    };

    // Reads what is available on both streams; waits up to `waitMs` for something to arrive.
    void pump(int waitMs);
    void drain(Output& output);
    Output& output(Stream stream) { return stream == Stream::out ? out_ : err_; }
    void reap(int status);

    pid_t pid_ = -1;
    int stdin_ = -1;
    Output out_;
    Output err_;
    std::optional<ExitStatus> status_;
};

} // namespace corvane::testing
