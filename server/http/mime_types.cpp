/*
 * Builds a table from extension to media type and looks file names up in it. load() reads a file
 * and hands its text to parse(); contentType() lowers the extension just as parse() does, so that
 * both sides of the lookup agree.
 */
#include "http/mime_types.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace quoril::server {
namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    // tolower needs an unsigned char value: a negative char would be undefined behaviour.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

MimeTypes MimeTypes::parse(std::string_view text) {
    MimeTypes table;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string type, extension;
        // Blank and comment-only lines end here too, as no first word can be read.
        if (!(words >> type) || type.find('/') == std::string::npos) continue;
        // The first line naming an extension wins, as in the system's own readers.
        while (words >> extension) table.types_.emplace(lowered(extension), type);
    }
    return table;
}

MimeTypes MimeTypes::load(const std::string& path) {
    std::ifstream in(path);
    if (!in) return MimeTypes();
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

std::string MimeTypes::contentType(std::string_view fileName) const {
    static const std::string fallback = "application/octet-stream";
    const auto slash = fileName.rfind('/');
    if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    const auto dot = fileName.rfind('.');
    // README, .profile and "name." have no extension; a.tar.gz is looked up as gz.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == fileName.size()) return fallback;
    auto it = types_.find(lowered(fileName.substr(dot + 1)));
    if (it == types_.end()) return fallback;
    // Searching backwards from 0 tests the prefix only.
    if (it->second.rfind("text/", 0) == 0) return it->second + "; charset=utf-8";
    return it->second;
}

}  // namespace quoril::server
