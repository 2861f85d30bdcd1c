// Response headers under exact names, several values per name in the order added.
#include "context/header_map.h"

#include <utility>

namespace quoril {

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

void HeaderMap::set(const std::string& name, const std::string& value) {
    // The new entry goes in first, so a failed allocation leaves the old values in place.
    const auto added = entries_.emplace_hint(entries_.upper_bound(name), name,
                                             std::make_shared<const std::string>(value));
    entries_.erase(entries_.lower_bound(name), added);
}

void HeaderMap::add(const std::string& name, const std::string& value) {
    entries_.emplace(name, std::make_shared<const std::string>(value));
}

void HeaderMap::add(std::string&& name, std::string&& value) {
    entries_.emplace(std::move(name), std::make_shared<const std::string>(std::move(value)));
}

std::size_t HeaderMap::removeIgnoringCase(const std::string& name) {
    std::size_t removed = 0;
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (equalIgnoringCase(entry->first, name)) {
            entry = entries_.erase(entry);
            ++removed;
        } else {
            ++entry;
        }
    }
    return removed;
}

void HeaderMap::clear() { entries_.clear(); }

}  // namespace quoril
