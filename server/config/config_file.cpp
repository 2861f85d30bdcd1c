/*
 * Turns config text into a list of option rows with their values, stopping at the first line that
 * is wrong. readConfigFile loads the file and passes its text to parseConfigText, which cuts
 * comments, splits each line into name and value and checks both against the row findOption
 * returns. Lines gathered before an error stay in the result, so a caller must look at ok before
 * using them.
 */
#include "config/config_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quoril::server {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Spaces, tabs and the CR of a CRLF line end.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

ConfigArgs parseConfigText(std::string_view text) {
    ConfigArgs result;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        // Counted before blank and comment lines are skipped, so the number matches what an editor
        // shows.
        ++lineNumber;
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // A comment starts a line or follows a blank; a '#' inside a value stays.
        for (std::size_t i = 0; i < line.size(); ++i) {
            // "quiet # note" is cut to "quiet ", but "a#b" stays whole. Quotes have no special
            // meaning, so a value can't hold a blank followed by '#'.
            if (line[i] == '#' && (i == 0 || isBlank(line[i - 1]))) {
                line = line.substr(0, i);
                break;
            }
        }
        line = trimBlanks(line);
        if (line.empty()) continue;
        std::size_t blank = 0;
        while (blank < line.size() && !isBlank(line[blank])) ++blank;
        std::string_view name = line.substr(0, blank);
        std::string_view value = trimBlanks(line.substr(blank));
        if (name.rfind("--", 0) == 0) name.remove_prefix(2);
        const std::string at = std::to_string(lineNumber) + ": ";
        // A bare "--" leaves an empty name. The '=' test catches "listen=8080", which would
        // otherwise be reported as an unknown option.
        if (name.empty() || name.find('=') != std::string_view::npos) {
            result.error = at + "expected \"option value\"";
            return result;
        }
        const OptionRow* option = findOption(name);
        if (option == nullptr) {
            result.error = at + "unknown option " + std::string(name);
            return result;
        }
        // Tested before the general action check below, which would also refuse it but with a less
        // fitting message.
        if (option->action == OptionAction::Config) {
            result.error = at + "a config file cannot name another";
            return result;
        }
        const std::string spelled = "--" + std::string(name);
        if (option->action != OptionAction::Set) {
            result.error = at + spelled + " belongs on the command line";
            return result;
        }
        // A value is on its option's line: the next line's option is never taken for it.
        if (option->takesValue() && value.empty()) {
            result.error = at + "option " + spelled + " needs a value";
            return result;
        }
        if (!option->takesValue() && !value.empty()) {
            result.error = at + "option " + spelled + " takes no value";
            return result;
        }
        // Repeated options are all kept, in file order; nothing here merges them or lets one
        // override another.
        result.lines.push_back(ConfigLine{lineNumber, option, std::string(value)});
    }
    result.ok = true;
    return result;
}

ConfigArgs readConfigFile(const std::string& path) {
    ConfigArgs result;
    std::error_code ec;
    // A folder opens and reads as an empty file.
    if (std::filesystem::is_directory(path, ec)) {
        result.error = "config file " + path + " is a folder, not a file";
        return result;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        result.error = "cannot read config file " + path + ": " + std::strerror(errno);
        return result;
    }
    std::ostringstream text;
    text << in.rdbuf();
    result = parseConfigText(text.str());
    // The parser's error already starts with the line number, so this gives "PATH:3: unknown
    // option x".
    if (!result.ok) result.error = path + ":" + result.error;
    return result;
}

}  // namespace quoril::server
