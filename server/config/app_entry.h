// The second way in: a WSGI callable named as MODULE:CALLABLE, served under a URL prefix (the
// mount) through a one-line script the server writes for it.
#pragma once

#include <string>
#include <string_view>

namespace quoril::server {

struct AppEntry {
    std::string module;    // dotted identifiers: "shop.wsgi"
    std::string callable;  // dotted identifiers: "app", "create.app"
    bool given() const { return !module.empty(); }
    std::string text() const { return module + ":" + callable; }
};

// "MODULE:CALLABLE", each a dotted run of ASCII identifiers that are no Python keywords (a
// missing CALLABLE is "application", as gunicorn reads it). Nothing else is accepted, so the
// text can stand in the generated script without quoting. False, with the reason, otherwise.
bool parseAppEntry(std::string_view text, AppEntry& entry, std::string& error);

// "/" or "/a/b": no trailing slash, no empty, dot or hidden segment, no byte that would be
// escaped in a URL. "/a/" is read as "/a".
bool parseMount(std::string_view text, std::string& mount, std::string& error);

// The script of the app's requests: binds `application` to the callable.
std::string appScriptText(const AppEntry& entry);
// The script a worker runs once before it accepts connections: it imports the module and
// checks the callable without calling it; its own application answers 204.
std::string importCheckScriptText(const AppEntry& entry);

}  // namespace quoril::server
