/*
 * Checks the three steps from a command-line text to a running application: parseAppEntry splits
 * MODULE:CALLABLE, parseMount normalises the URL prefix, and the two script functions turn an
 * entry into Python source. The names are pasted into that source unquoted, so the parser's
 * refusals are what keep other code out of it. Both parsers report a refusal through their result
 * and an error text that names the expected form or the option.
 */
#include "config/app_entry.h"

#include <gtest/gtest.h>

namespace quoril::server {
namespace {

// Only dotted names get into the generated script: anything that could be code is refused.
TEST(AppEntry, TakesDottedNamesOnly) {
    // The module and callable columns are compared only for accepted texts. Without a colon the
    // callable defaults to application, so "hello" gives hello and application.
    struct Case {
        const char* text;
        bool ok;
        const char* module;
        const char* callable;
    } cases[] = {
        {"shop.wsgi:app", true, "shop.wsgi", "app"},
        {"hello:application", true, "hello", "application"},
        {"hello", true, "hello", "application"},
        {"_p1.m_2:App_3", true, "_p1.m_2", "App_3"},
        {"proj.wsgi:holder.app", true, "proj.wsgi", "holder.app"},
        {"match:type", true, "match", "type"},  // soft keywords are names
        {"", false, "", ""},
        {":app", false, "", ""},
        {"shop:", false, "", ""},
        {"shop::app", false, "", ""},
        {"shop:app:x", false, "", ""},
        {"shop..wsgi:app", false, "", ""},
        {".shop:app", false, "", ""},
        {"shop.:app", false, "", ""},
        {"1shop:app", false, "", ""},
        {"shop-x:app", false, "", ""},
        {"shop:create_app()", false, "", ""},
        {"os;import sys:x", false, "", ""},
        {"shop:app\nimport os", false, "", ""},
        {"shop:app as x", false, "", ""},
        {"import:app", false, "", ""},
        {"shop:None", false, "", ""},
        {"shop.class:app", false, "", ""},
        {"caf\xc3\xa9:app", false, "", ""},
    };
    for (const Case& c : cases) {
        // A new entry for each text, so that given() being false after a refusal speaks of this
        // parse and not of an earlier one.
        AppEntry entry;
        std::string error;
        EXPECT_EQ(parseAppEntry(c.text, entry, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(entry.module, c.module) << c.text;
            EXPECT_EQ(entry.callable, c.callable) << c.text;
        } else {
            EXPECT_FALSE(entry.given()) << c.text;
            EXPECT_NE(error.find("MODULE:CALLABLE"), std::string::npos) << c.text;
        }
    }
}

TEST(AppEntry, Mounts) {
    struct Case {
        const char* text;
        bool ok;
        const char* mount;
    } cases[] = {
        {"/", true, "/"},
        {"/api", true, "/api"},
        {"/api/", true, "/api"},
        {"//", true, "/"},
        {"/a/b-c_d.e~f", true, "/a/b-c_d.e~f"},
        {"", false, ""},
        {"api", false, ""},
        {"/a//b", false, ""},
        {"/a/../b", false, ""},
        {"/./a", false, ""},
        {"/.git", false, ""},
        {"/a b", false, ""},
        {"/a%2Fb", false, ""},
        {"/a?b", false, ""},
        {"/caf\xc3\xa9", false, ""},
    };
    for (const Case& c : cases) {
        // The preset value shows that a refused text leaves the caller's mount untouched. Accepted
        // ones lose their trailing slashes, but the root keeps one: "/api/" becomes "/api" and
        // "//" becomes "/".
        std::string mount = "unset", error;
        EXPECT_EQ(parseMount(c.text, mount, error), c.ok) << c.text;
        EXPECT_EQ(mount, c.ok ? c.mount : "unset") << c.text;
        if (!c.ok) {
            EXPECT_NE(error.find("--mount"), std::string::npos) << c.text;
        }
    }
}

TEST(AppEntry, ScriptsBindTheCallableAndTheCheckNeverCallsIt) {
    AppEntry plain{"shop.wsgi", "app"};
    EXPECT_EQ(appScriptText(plain), "from shop.wsgi import app as application\n");
    // Python's from-import takes no dotted name after import, so the holder is imported as _entry
    // and the callable is reached as its attribute.
    AppEntry dotted{"proj.wsgi", "holder.app"};
    EXPECT_EQ(appScriptText(dotted),
              "from proj.wsgi import holder as _entry\napplication = _entry.app\n");
    const std::string check = importCheckScriptText(dotted);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // script begins with the import.
    EXPECT_EQ(check.rfind("from proj.wsgi import holder as _entry\n", 0), 0u) << check;
    EXPECT_NE(check.find("if not callable(_entry.app):"), std::string::npos) << check;
    // An opening parenthesis right after the name would be a call. The test callable(_entry.app)
    // has a closing one there and does not match.
    EXPECT_EQ(check.find("_entry.app("), std::string::npos) << check;
    EXPECT_NE(check.find("start_response('204 No Content', [])"), std::string::npos) << check;
}

}  // namespace
}  // namespace quoril::server
