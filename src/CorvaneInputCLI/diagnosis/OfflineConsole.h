#pragma once
// A recorded console, played to a run: what the recording says the bridge sent is handed over
// one reading at a time, and what the run would write goes to `sent`, one command at a time.
#include "CorvaneInput/bridge/ConsoleLineFramer.h"
#include "CorvaneInput/bridge/ConsolePort.h"

#include <functional>
#include <string>
#include <string_view>

namespace corvane {

class OfflineConsole : public ConsolePort {
public:
    OfflineConsole(std::string path, std::function<void(std::string_view)> sent)
        : path_(std::move(path)), sent_(std::move(sent)) {}

    // What the next read returns.
    void deliver(std::string_view bytes) { pending_.append(bytes); }

    const std::string& path() const override { return path_; }
    int fd() const override { return -1; }
    bool backlogged() const override { return false; }
    Standing read(ConsoleReader& reader, int reads) override;
    void send(std::string_view line) override { sent_(line); }
    void flush() override {}
    void finish(std::string_view lines) override;

private:
    std::string path_;
    std::function<void(std::string_view)> sent_;
    std::string pending_;
    ConsoleLineFramer framer_;
};

} // namespace corvane
