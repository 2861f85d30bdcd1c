#include "config/config_file.h"

#include <cerrno>
#include <cstring>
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
        ++lineNumber;
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // A comment starts a line or follows a blank; a '#' inside a value stays.
        for (std::size_t i = 0; i < line.size(); ++i) {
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
        if (name.empty() || name.find('=') != std::string_view::npos) {
            result.error = std::to_string(lineNumber) + ": expected \"option value\"";
            return result;
        }
        if (name == "config") {
            result.error = std::to_string(lineNumber) + ": a config file cannot name another";
            return result;
        }
        result.args.push_back("--" + std::string(name));
        if (!value.empty()) result.args.emplace_back(value);
    }
    result.ok = true;
    return result;
}

ConfigArgs readConfigFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    ConfigArgs result;
    if (!in) {
        result.error = "cannot read config file " + path + ": " + std::strerror(errno);
        return result;
    }
    std::ostringstream text;
    text << in.rdbuf();
    result = parseConfigText(text.str());
    if (!result.ok) result.error = path + ":" + result.error;
    return result;
}

}  // namespace quoril::server
