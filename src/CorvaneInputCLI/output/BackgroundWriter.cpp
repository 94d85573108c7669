#include "CorvaneInputCLI/output/BackgroundWriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace corvane {

struct BackgroundWriter::Shared {
    explicit Shared(std::size_t limit) : capacity(limit) {}

    std::mutex mutex;
    std::condition_variable wake;  // something queued, or the end
    std::condition_variable idle;  // the queue ran empty
    std::deque<std::pair<int, std::string>> queue;
    std::size_t queued = 0;  // bytes queued or being written
    std::size_t capacity;
    bool writing = false;
    int failure = 0;
    int adopted = -1;
    std::atomic<bool> leaving{false};
};

namespace {

void serve(const std::shared_ptr<BackgroundWriter::Shared>& shared);

} // namespace

BackgroundWriter::BackgroundWriter(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {
    std::thread([shared = shared_] { serve(shared); }).detach();
}

BackgroundWriter::~BackgroundWriter() {
    std::lock_guard lock(shared_->mutex);
    shared_->leaving = true;
    shared_->wake.notify_all();
}

bool BackgroundWriter::push(int fd, std::string bytes) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->queued + bytes.size() > shared_->capacity) return false;
    shared_->queued += bytes.size();
    shared_->queue.emplace_back(fd, std::move(bytes));
    shared_->wake.notify_one();
    return true;
}

bool BackgroundWriter::drain(std::chrono::milliseconds grace) {
    std::unique_lock lock(shared_->mutex);
    return shared_->idle.wait_for(lock, grace, [&] { return shared_->queued == 0; });
}

int BackgroundWriter::failure() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->failure;
}

void BackgroundWriter::adopt(int fd) {
    std::lock_guard lock(shared_->mutex);
    shared_->adopted = fd;
}

int BackgroundWriter::writeWhole(int fd, std::string_view bytes, const std::atomic<bool>* leaving) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(count));
        } else if (count == 0) {
            return ENOSPC;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!leaving || *leaving) return EAGAIN;
            pollfd entry{fd, POLLOUT, 0};
            (void)poll(&entry, 1, 100);
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

std::uint64_t BackgroundWriter::lines(std::string_view bytes) {
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n')));
}

namespace {

void serve(const std::shared_ptr<BackgroundWriter::Shared>& shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock, [&] { return shared->leaving || !shared->queue.empty(); });
        if (shared->leaving) break;
        auto [fd, bytes] = std::move(shared->queue.front());
        shared->queue.pop_front();
        lock.unlock();
        const int error = BackgroundWriter::writeWhole(fd, bytes, &shared->leaving);
        lock.lock();
        shared->queued -= bytes.size();
        if (error != 0 && shared->failure == 0) shared->failure = error;
        if (shared->queued == 0) shared->idle.notify_all();
    }
    shared->queue.clear();
    if (shared->adopted >= 0) ::close(shared->adopted);
}

} // namespace

} // namespace corvane
