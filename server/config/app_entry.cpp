/*
 * Checks the app's name and its URL prefix, then turns the name into Python source. parseAppEntry
 * and parseMount fill their output only when the whole text is valid. appScriptText and
 * importCheckScriptText paste an AppEntry into code unquoted, so they rely on it having passed
 * parseAppEntry first.
 */
#include "config/app_entry.h"

#include <algorithm>
#include <iterator>

namespace quoril::server {
namespace {

constexpr std::string_view kKeywords[] = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield",
};

bool identifierStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool identifierPart(char c) { return identifierStart(c) || (c >= '0' && c <= '9'); }

// Walks the text one name at a time; the end of the text counts as a last dot. "shop.wsgi" gives
// "shop" and "wsgi", while "a..b" and "a." each give an empty name and fail.
bool dottedName(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = std::min(text.find('.', start), text.size());
        const std::string_view name = text.substr(start, dot - start);
        if (name.empty() || !identifierStart(name.front()) ||
            !std::all_of(name.begin(), name.end(), identifierPart) ||
            std::find(std::begin(kKeywords), std::end(kKeywords), name) != std::end(kKeywords))
            return false;
        if (dot == text.size()) return true;
        start = dot + 1;
    }
}

// The callable's first name is what the script imports; the rest are its attributes.
std::string_view firstName(const std::string& dotted) {
    return std::string_view(dotted).substr(0, dotted.find('.'));
}

// Keeps the leading dot, so the result can be appended straight to a name: "create.app" gives
// ".app", "app" gives nothing.
std::string_view attributes(const std::string& dotted) {
    const std::size_t dot = dotted.find('.');
    return dot == std::string::npos ? std::string_view() : std::string_view(dotted).substr(dot);
}

}  // namespace

bool parseAppEntry(std::string_view text, AppEntry& entry, std::string& error) {
    const std::size_t colon = text.find(':');
    // Without a colon this takes the whole text, so "shop" means shop:application. "shop:" has an
    // empty callable and is refused, as is "a:b:c", since a second colon fits no identifier.
    const std::string_view module = text.substr(0, colon);
    const std::string_view callable =
        colon == std::string_view::npos ? std::string_view("application") : text.substr(colon + 1);
    if (!dottedName(module) || !dottedName(callable)) {
        error = "app " + std::string(text) +
                ": expected MODULE:CALLABLE, each dotted Python names (e.g. shop.wsgi:app)";
        return false;
    }
    entry.module = std::string(module);
    entry.callable = std::string(callable);
    return true;
}

bool parseMount(std::string_view text, std::string& mount, std::string& error) {
    // The size check keeps "/" itself from being trimmed away; "/a//" becomes "/a".
    std::string_view path = text;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto refuse = [&] {
        error = "--mount " + std::string(text) +
                ": expected / or a URL path such as /app (letters, digits, - _ . ~ and /)";
        return false;
    };
    if (path.empty() || path.front() != '/') return refuse();
    std::size_t start = 1;
    // "/" never enters the loop and is accepted as it is. For "/a/b" start goes 1, 3, 5, and 5
    // lies past the size of 4, which ends it.
    while (start < path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, slash - start);
        // The leading-dot test covers ".", ".." and hidden names such as ".git" at once.
        if (segment.empty() || segment.front() == '.') return refuse();
        for (char c : segment) {
            if (!identifierPart(c) && c != '-' && c != '.' && c != '~') return refuse();
        }
        start = slash + 1;
    }
    mount = std::string(path);
    return true;
}

// A from-import can bind only a plain name, so a dotted callable takes a second line:
// shop:create.app gives "from shop import create as _entry" and then "application = _entry.app".
std::string appScriptText(const AppEntry& entry) {
    std::string text = "from " + entry.module + " import " + std::string(firstName(entry.callable));
    if (attributes(entry.callable).empty()) return text + " as application\n";
    return text + " as _entry\napplication = _entry" + std::string(attributes(entry.callable)) +
           "\n";
}

// The check sits at the script's top level, so a failed import, a missing attribute or a callable
// that can't be called raises as soon as the script is executed, before any call of its
// application.
std::string importCheckScriptText(const AppEntry& entry) {
    std::string text = "from " + entry.module + " import " +
                       std::string(firstName(entry.callable)) + " as _entry\n";
    text += "if not callable(_entry" + std::string(attributes(entry.callable)) + "):\n";
    text += "    raise TypeError('" + entry.text() + " is not callable')\n";
    text += "def application(environ, start_response):\n";
    text += "    start_response('204 No Content', [])\n";
    text += "    return []\n";
    return text;
}

}  // namespace quoril::server
