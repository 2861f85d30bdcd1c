// The option rows laid out for a terminal: the name and value in a column, the help text wrapped
// beside it, the default at its end.
#include "config/usage_text.h"

#include <cstddef>
#include <string_view>

#include "config/option_table.h"

namespace quoril::server {
namespace {

constexpr std::size_t kHelpColumn = 26;
constexpr std::size_t kWidth = 100;

// Appends words to out from column on, breaking lines before kWidth and indenting each new one
// to kHelpColumn.
void wrap(std::string& out, std::size_t column, std::string_view words) {
    bool lineStarted = false;
    while (!words.empty()) {
        std::size_t space = words.find(' ');
        std::string_view word = words.substr(0, space);
        words.remove_prefix(space == std::string_view::npos ? words.size() : space + 1);
        if (lineStarted && column + 1 + word.size() > kWidth) {
            out += '\n';
            out.append(kHelpColumn, ' ');
            column = kHelpColumn;
            lineStarted = false;
        }
        if (lineStarted) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        lineStarted = true;
    }
}

}  // namespace

std::string usageText() {
    std::string out = R"(Usage: quoril-server [options] MODULE:CALLABLE
       quoril-server --root DIR [options]

Serves a WSGI application through an ISAPI extension (libquoril.so): the callable
MODULE:CALLABLE (e.g. shop.wsgi:app) under --mount, and/or the scripts under DIR.
Under DIR every URL ending in .py goes to that script; a URL continuing past an
existing *.py file goes to that script; a directory URL uses its index.py.

Options:
)";
    for (const OptionRow& row : optionRows()) {
        if (row.traits & kHidden) continue;
        std::string left = "  --" + std::string(row.name);
        if (row.takesValue()) left += " " + std::string(row.valueName);
        out += left;
        std::size_t column = left.size();
        // Names too long for their column are followed by two blanks.
        const std::size_t pad = column + 2 <= kHelpColumn ? kHelpColumn - column : 2;
        out.append(pad, ' ');
        column += pad;
        std::string help(row.help);
        if (!row.byDefault.empty()) help += " (default " + std::string(row.byDefault) + ")";
        wrap(out, column, help);
        out += '\n';
    }
    return out;
}

}  // namespace quoril::server
