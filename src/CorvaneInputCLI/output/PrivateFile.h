#pragma once
// A file that carries the session (a trace, a recording, the analysis's page): pairing codes
// are in it, so it is opened only where nobody else can read or redirect it. It is 0600,
// created so or made so before anything is written; never another user's file; and where the
// directory is not this user's alone (writable by others, or another user's), never reached
// through a link in it, nor a file with more than one name, since anyone who may change the
// directory may have put either there, pointing at a file of ours.
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace corvane {

class PrivateFile {
public:
    // Which file a path names, by device and inode.
    struct Identity {
        dev_t device;
        ino_t inode;
        bool operator==(const Identity&) const = default;
        // The file `path` names now; none when there is none.
        static std::optional<Identity> of(const std::string& path);
    };

    // Opens `path` for writing, emptied, without waiting for a FIFO's reader; the descriptor is
    // non-blocking. Throws RuntimeError "Cannot write the <what> <path>: <reason>", or, when it
    // is the file `analysed` names, one that says so: nothing is emptied then.
    PrivateFile(const std::string& path, std::string_view what, std::optional<Identity> analysed = std::nullopt);
    ~PrivateFile();
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;

    int descriptor() const { return fd_; }
    // What was opened.
    const struct stat& status() const { return status_; }
    // Hands the descriptor over; it is no longer closed here.
    int release();

private:
    int fd_ = -1;
    struct stat status_{};
};

} // namespace corvane
