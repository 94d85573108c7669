#include "CorvaneInput/base/OutputBacklog.h"

namespace corvane {

bool OutputBacklog::push(std::string_view bytes) {
    if (bytes.size() > capacity_ - size()) return false;
    if (bytes_.empty()) bytes_.reserve(capacity_);
    bytes_.append(bytes);
    return true;
}

bool OutputBacklog::pushLine(std::string_view line) {
    if (line.size() >= capacity_ - size()) return false;
    if (bytes_.empty()) bytes_.reserve(capacity_);
    bytes_.append(line);
    bytes_.push_back('\n');
    return true;
}

void OutputBacklog::clear() {
    bytes_.clear();
    start_ = 0;
}

std::size_t OutputBacklog::nextWrite() const {
    const std::size_t left = size();
    if (largestWrite_ == 0 || left <= largestWrite_) return left;
    const std::string_view window(bytes_.data() + start_, largestWrite_);
    const std::size_t lineEnd = window.rfind('\n');
    return lineEnd == std::string_view::npos ? largestWrite_ : lineEnd + 1;
}

void OutputBacklog::compact() {
    if (start_ == 0) return;
    if (start_ == bytes_.size())
        bytes_.clear();
    else
        bytes_.erase(0, start_);
    start_ = 0;
}

} // namespace corvane
