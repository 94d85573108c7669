#include "CorvaneInput/coordination/BridgeStatusCache.h"

namespace corvane {

void BridgeStatusCache::note(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0; start < line.size();) {
        std::size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        if (end > start) fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    if (fields.size() < 2 || fields[0] != "EVT") return;
    std::string_view kind = fields[1];
    // Input records and one-off events (pair.closed, input.ready, error) are not state worth
    // repeating: an old error handed out with every later status would look like a new one.
    if (kind == "input" || kind == "error" || kind.find('.') != std::string_view::npos) return;

    std::string_view device;
    for (auto field : fields) {
        if (field.starts_with("device=")) {
            device = field;
            break;
        }
    }
    std::string key = std::string(kind) + " " + std::string(device);
    auto found = lines_.find(key);
    // A bridge inventing kinds without end must not grow the cache, nor an answer from it past
    // what a client's backlog holds: past the limits, new kinds and longer lines are left out.
    const std::size_t replaced = found == lines_.end() ? 0 : found->second.size() + 1;
    if (bytes_ - replaced + line.size() + 1 > byteLimit) return;
    if (found == lines_.end()) {
        if (order_.size() >= kindLimit) return;
        order_.push_back(key);
        lines_.emplace(std::move(key), std::string(line));
    } else {
        found->second = std::string(line);
    }
    bytes_ = bytes_ - replaced + line.size() + 1;
}

std::vector<std::string> BridgeStatusCache::all() const {
    std::vector<std::string> result;
    result.reserve(order_.size());
    for (const auto& key : order_) result.push_back(lines_.find(key)->second);
    return result;
}

} // namespace corvane
