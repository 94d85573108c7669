#include "CorvaneInputCLI/output/PrivateFile.h"

#include "CorvaneInput/base/DirectoryTrust.h"
#include "CorvaneInputCLI/process/RuntimeError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace corvane {

namespace {

// Where a name came from in a directory that is not ours alone, for messages.
std::string shared(const struct stat& directory) {
    const uid_t user = ::geteuid();
    return directory.st_uid == user || directory.st_uid == 0 ? "a directory other users can write to"
                                                             : "another user's directory";
}

// Closes a descriptor when it goes out of scope.
struct Closing {
    int fd;
    ~Closing() {
        if (fd >= 0) ::close(fd);
    }
};

// The reason to give when opening failed with `error`.
std::string openFailure(int error, int directory, const std::string& name) {
    struct stat st{};
    if (error == ENXIO && ::fstatat(directory, name.c_str(), &st, 0) == 0 && S_ISFIFO(st.st_mode))
        return "no process is reading it";
    return std::strerror(error);
}

} // namespace

std::optional<PrivateFile::Identity> PrivateFile::Identity::of(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

PrivateFile::PrivateFile(const std::string& path, std::string_view what, std::optional<Identity> analysed) {
    auto refused = [&](const std::string& reason) {
        return RuntimeError("Cannot write the " + std::string(what) + " " + path + ": " + reason);
    };
    // The directory is judged on the descriptor the name is then opened in: what was looked at
    // is what is used, whatever happens to the path meanwhile.
    const std::size_t slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const Closing directory{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    struct stat folder{};
    if (directory.fd < 0 || ::fstat(directory.fd, &folder) != 0) throw refused(std::strerror(errno));
    const bool alone = directoryTrust::ownedAlone(folder);

    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const char* last = name.empty() ? "." : name.c_str();
    int fd = ::openat(directory.fd, last, flags | (alone ? 0 : O_NOFOLLOW), 0600);
    int error = fd < 0 ? errno : 0;
    struct stat link{};
    // A system that guards such links may refuse them outright.
    if (fd < 0 && (error == ELOOP || error == EACCES) && !alone &&
        ::fstatat(directory.fd, last, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
        // A link where others may change the directory. Ours in a sticky one of ours or the
        // system's (such as /tmp) stays ours: nobody else may replace it. Any other may be
        // anyone's, pointing at a file of ours.
        const bool sticky = folder.st_mode & S_ISVTX;
        const uid_t user = ::geteuid();
        if (link.st_uid == user && sticky && (folder.st_uid == user || folder.st_uid == 0)) {
            fd = ::openat(directory.fd, last, flags, 0600);
            error = fd < 0 ? errno : 0;
        } else if (sticky && link.st_uid != user && (folder.st_mode & S_IWOTH)) {
            throw refused("it is a link another user made in a shared directory");
        } else {
            throw refused("it is a link in " + shared(folder));
        }
    }
    if (fd < 0) throw refused(openFailure(error, directory.fd, last));
    Closing opened{fd};

    // What was opened, not what the name said a moment ago. Devices belong to the system and
    // are not asked.
    if (::fstat(fd, &status_) != 0) throw refused(std::strerror(errno));
    const bool regular = S_ISREG(status_.st_mode), fifo = S_ISFIFO(status_.st_mode);
    if ((regular || fifo) && status_.st_uid != ::geteuid()) throw refused("it belongs to another user");
    if (analysed && *analysed == Identity{status_.st_dev, status_.st_ino})
        throw RuntimeError("The " + std::string(what) + " " + path +
                           " is the recording being analysed; give it another file.");
    if (regular && !alone && status_.st_nlink > 1)
        throw refused("it has more than one name, in " + shared(folder));
    if (regular && (status_.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
        throw refused("it cannot be made private (" + std::string(std::strerror(errno)) + ")");
    // A named FIFO others could open would hand them the session too; a pipe has no name, and
    // some systems let no mode be set on it.
    if (fifo && (status_.st_mode & 077)) (void)::fchmod(fd, 0600);
    if (regular && ::ftruncate(fd, 0) != 0) throw refused(std::strerror(errno));
    fd_ = opened.fd;
    opened.fd = -1;
}

PrivateFile::~PrivateFile() {
    if (fd_ >= 0) ::close(fd_);
}

int PrivateFile::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

} // namespace corvane
