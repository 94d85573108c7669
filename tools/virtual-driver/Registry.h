#pragma once
// The simulated IOService plane: entries with a name, the classes they conform to,
// properties and one parent. Ids are never reused while the process lives.
#include "Wire.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::vdriver {

class Registry {
public:
    using Properties = std::map<std::string, nlohmann::json>;  // strings, integers, booleans

    struct Entry {
        ServiceId id = 0;
        std::string name;
        std::vector<std::string> classes;
        Properties properties;
        ServiceId parent = 0;  // 0: none
    };

    ServiceId add(std::string name, std::vector<std::string> classes, Properties properties = {},
                  ServiceId parent = 0);
    // Removes the entry and everything below it; unknown ids are ignored.
    void remove(ServiceId id);

    const Entry* find(ServiceId id) const;
    // Registry order is the order in which entries appeared.
    std::vector<ServiceId> matchName(const std::string& name) const;
    std::vector<ServiceId> matchClass(const std::string& className) const;
    // Null when the entry or its property is missing.
    nlohmann::json property(ServiceId id, const std::string& key) const;
    // The entry first, then its parents nearest first.
    nlohmann::json search(ServiceId id, const std::string& key) const;
    // Depth first below the entry; none for an unknown entry.
    std::optional<std::vector<const Entry*>> descendants(ServiceId id) const;

    // Every entry, for looking at the whole tree.
    nlohmann::json toJson() const;

private:
    void collect(ServiceId id, std::vector<const Entry*>& below) const;

    std::map<ServiceId, Entry> entries_;
    // Large like real registry ids, so clients cannot get away with 32 bits.
    ServiceId next_ = 0x100000100;
};

} // namespace corvane::vdriver
