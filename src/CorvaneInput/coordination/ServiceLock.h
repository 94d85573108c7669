#pragma once
// One service per state directory: an exclusive flock on the directory itself, held for the
// process's life. A lock file could be deleted or replaced under the running service; the
// directory can only be removed or replaced as a whole, which `check` notices.
#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

class ServiceLock {
public:
    ServiceLock() = default;
    ~ServiceLock();
    ServiceLock(const ServiceLock&) = delete;
    ServiceLock& operator=(const ServiceLock&) = delete;

    // True when this process holds the lock now. False while another process holds it; the
    // process id its status names goes to `holder` (none before it published one). A directory
    // that cannot be opened or locked at all counts as held: there is nothing in it that two
    // services could spoil for each other.
    bool take(std::optional<std::int32_t>& holder);
    // Whether an earlier take succeeded, and the lock was not lost since.
    bool held() const { return taken_; }
    // Why the last take or check found the directory unfit to use, if it did.
    const std::optional<std::string>& refusal() const { return refusal_; }

    enum class Standing {
        kept,     // the directory is still the one locked (or there is nothing to check)
        renewed,  // it was removed or replaced, and was made again (private) and locked
        lost,     // it was replaced by one another service locked, or one unfit to use
    };
    // Looks whether the state directory is still the one locked; on lost, the lock is no longer
    // held and take may be tried again.
    Standing check();

private:
    enum class Attempt { locked, busy, refused, unusable };
    Attempt lockDirectory(int& fd);
    Standing release();

    int fd_ = -1;
    bool taken_ = false;
    std::optional<std::string> refusal_;
};

} // namespace corvane
