/*
 * Keeps the entries in one map ordered by id and stores each tree link only as the child's parent
 * id. Because add hands out rising ids, walking the map gives the order of appearance. Upward
 * lookups follow parent ids through find, while collect scans the map for children and serves both
 * remove and descendants.
 */
#include "Registry.h"

#include <algorithm>

namespace corvane::vdriver {

ServiceId Registry::add(std::string name, std::vector<std::string> classes, Properties properties,
                        ServiceId parent) {
    const ServiceId id = next_++;
    entries_.emplace(id, Entry{id, std::move(name), std::move(classes), std::move(properties), parent});
    return id;
}

void Registry::remove(ServiceId id) {
    if (!entries_.count(id)) return;
    std::vector<const Entry*> below;
    collect(id, below);
    // The ids are copied out before the first erase, because erasing an entry leaves its pointer
    // in below dangling.
    std::vector<ServiceId> doomed{id};
    for (const Entry* entry : below) doomed.push_back(entry->id);
    for (ServiceId gone : doomed) entries_.erase(gone);
}

const Registry::Entry* Registry::find(ServiceId id) const {
    auto found = entries_.find(id);
    return found == entries_.end() ? nullptr : &found->second;
}

std::vector<ServiceId> Registry::matchName(const std::string& name) const {
    std::vector<ServiceId> ids;
    for (const auto& [id, entry] : entries_)
        if (entry.name == name) ids.push_back(id);
    return ids;
}

std::vector<ServiceId> Registry::matchClass(const std::string& className) const {
    std::vector<ServiceId> ids;
    for (const auto& [id, entry] : entries_)
        if (std::find(entry.classes.begin(), entry.classes.end(), className) != entry.classes.end())
            ids.push_back(id);
    return ids;
}

nlohmann::json Registry::property(ServiceId id, const std::string& key) const {
    const Entry* entry = find(id);
    if (!entry) return nullptr;
    auto found = entry->properties.find(key);
    return found == entry->properties.end() ? nlohmann::json() : found->second;
}

nlohmann::json Registry::search(ServiceId id, const std::string& key) const {
    // A parent chain is at most as long as the registry, which also stops a cycle.
    for (std::size_t steps = 0; steps <= entries_.size(); ++steps) {
        const Entry* entry = find(id);
        if (!entry) return nullptr;
        auto found = entry->properties.find(key);
        if (found != entry->properties.end()) return found->second;
        // A root has parent 0, which is no entry's id, so the next find ends the walk. With only a
        // root and its child, a search from the child for an absent key returns null on the third
        // turn.
        id = entry->parent;
    }
    return nullptr;
}

std::optional<std::vector<const Registry::Entry*>> Registry::descendants(ServiceId id) const {
    // An unknown id gives nullopt, while a known entry without children gives an empty list.
    if (!find(id)) return std::nullopt;
    std::vector<const Entry*> below;
    collect(id, below);
    // The pointers survive later additions to the map, but not the removal of their own entry.
    return below;
}

// Each child is followed at once by its own subtree: if A has children B and D, added in that
// order, and B has C, the result is B, C, D.
void Registry::collect(ServiceId id, std::vector<const Entry*>& below) const {
    for (const auto& [childId, entry] : entries_) {
        if (entry.parent != id) continue;
        below.push_back(&entry);
        collect(childId, below);
    }
}

nlohmann::json Registry::toJson() const {
    auto all = nlohmann::json::array();
    for (const auto& [id, entry] : entries_) {
        nlohmann::json item = {{"id", id}, {"name", entry.name}, {"classes", entry.classes},
                               {"properties", entry.properties}};
        // A root is shown with a null parent instead of 0.
        item["parent"] = entry.parent ? nlohmann::json(entry.parent) : nlohmann::json();
        all.push_back(std::move(item));
    }
    return all;
}

} // namespace corvane::vdriver
