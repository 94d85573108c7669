#pragma once
// The latest status line of each kind (and device) the bridge printed during one run, so that
// a relay client's status request can be answered from memory while input streams. Bounded in
// kinds and bytes, whatever the bridge prints; nothing is ever removed.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class BridgeStatusCache {
public:
    // At most this many kinds, and this many bytes in all with a LF after each line: a whole
    // answer fits well within a relay client's backlog.
    static constexpr std::size_t kindLimit = 32;
    static constexpr std::size_t byteLimit = 16384;

    void note(std::string_view line);
    std::vector<std::string> all() const;
    bool isEmpty() const { return order_.empty(); }

private:
    std::vector<std::string> order_;
    std::map<std::string, std::string, std::less<>> lines_;
    std::size_t bytes_ = 0;
};

} // namespace corvane
