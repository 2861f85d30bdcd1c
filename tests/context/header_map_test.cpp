/*
 * Checks in which order HeaderMap hands out its entries, how it keeps several values under one
 * name, and which entries a removal that ignores case takes. Each test fills a map, changes it and
 * compares a flat list of name and value pairs copied out of it, so a lost entry, a wrong value
 * and a wrong order all show. Spellings of a name that differ in case are separate entries when
 * stored; only removeIgnoringCase treats them as one.
 */
#include "context/header_map.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quoril {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Copies the entries in the order the map iterates them, so comparing the result checks order as
// well as content.
Entries entriesOf(const HeaderMap& map) {
    Entries entries;
    for (const auto& entry : map) {
        entries.emplace_back(entry.first, *entry.second);
    }
    return entries;
}

TEST(HeaderMap, RemoveIgnoringCaseFoldsAsciiLettersOnly) {
    struct Case {
        const char* name;
        const char* removed;
        std::size_t count;
        Entries left;
    };
    const Case cases[] = {
        {"every spelling of the name", "Content-Length", 3, {{"Content-Type", "t"}, {"X[", "b"}}},
        {"no such name",
         "Content-Lengthx",
         0,
         {{"CONTENT-LENGTH", "3"},
          {"Content-Length", "1"},
          {"Content-Type", "t"},
          {"X[", "b"},
          {"content-length", "2"}}},
        // '[' and '{' differ only in the bit that separates upper and lower case letters.
        {"only letters are folded",
         "x{",
         0,
         {{"CONTENT-LENGTH", "3"},
          {"Content-Length", "1"},
          {"Content-Type", "t"},
          {"X[", "b"},
          {"content-length", "2"}}},
        {"brackets match themselves",
         "x[",
         1,
         {{"CONTENT-LENGTH", "3"},
          {"Content-Length", "1"},
          {"Content-Type", "t"},
          {"content-length", "2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderMap map;
        // The three spellings stay three entries, as set replaces only values under its exact
        // spelling; removing Content-Length therefore counts 3. Names come out in byte order,
        // capitals before small letters, which puts content-length last.
        map.set("Content-Length", "1");
        map.add("content-length", "2");
        map.set("CONTENT-LENGTH", "3");
        map.set("Content-Type", "t");
        map.set("X[", "b");
        EXPECT_EQ(map.removeIgnoringCase(c.removed), c.count);
        EXPECT_EQ(entriesOf(map), c.left);
    }
}

TEST(HeaderMap, SetAndAddUnderOneName) {
    HeaderMap map;
    map.add("Set-Cookie", "a=1");
    map.set("Other", "x");
    map.add("Set-Cookie", "b=2");
    // Other was set second yet comes first: names are sorted, while values under one name keep the
    // order they were added in.
    EXPECT_EQ(entriesOf(map),
              (Entries{{"Other", "x"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}));
    // Replaces both earlier cookies with one; the add that follows appends to that one.
    map.set("Set-Cookie", "c=3");
    map.add("Set-Cookie", "d=4");
    EXPECT_EQ(entriesOf(map),
              (Entries{{"Other", "x"}, {"Set-Cookie", "c=3"}, {"Set-Cookie", "d=4"}}));
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.size(), 0u);
}

// Values past the short-string room, added from the caller's own strings (kept) and from
// strings given up to the map (taken): each lands in order under its name, whole.
TEST(HeaderMap, AddKeepsOrTakesTheCallersStrings) {
    HeaderMap map;
    const std::string name = "Content-Security-Policy";
    const std::string kept = "default-src 'self'; img-src https://example.org";
    map.add(name, kept);
    std::string taken = "script-src 'none'; object-src 'none'; base-uri 'none'";
    std::string takenName = name;
    map.add(std::move(takenName), std::move(taken));
    EXPECT_EQ(name, "Content-Security-Policy");
    EXPECT_EQ(kept, "default-src 'self'; img-src https://example.org");
    EXPECT_EQ(
        entriesOf(map),
        (Entries{
            {"Content-Security-Policy", "default-src 'self'; img-src https://example.org"},
            {"Content-Security-Policy", "script-src 'none'; object-src 'none'; base-uri 'none'"}}));
}

}  // namespace
}  // namespace quoril
