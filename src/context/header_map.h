// Response headers: exact names (no case folding), iterated in byte order of the names and,
// within one name, in the order the values were added.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace quoril {

class HeaderMap {
  public:
    using Entries = std::multimap<std::string, std::shared_ptr<const std::string>>;
    using const_iterator = Entries::const_iterator;

    // Replaces every value stored under exactly this name by the one value.
    void set(const std::string& name, const std::string& value);
    // Adds a further value under the name, after those already there.
    void add(const std::string& name, const std::string& value);
    // The same, taking the caller's strings rather than copies of them.
    void add(std::string&& name, std::string&& value);
    // Removes every entry whose name equals name ignoring ASCII letter case; returns how many.
    std::size_t removeIgnoringCase(const std::string& name);
    void clear();

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

  private:
    Entries entries_;
};

}  // namespace quoril
