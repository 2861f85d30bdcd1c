// The --config file: one "option value" per line with the long option names ("listen
// 127.0.0.1:8080", "--listen 127.0.0.1:8080" alike), a bare name for a flag ("quiet"), blank lines
// and "#" comments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quoril::server {

struct ConfigArgs {
    bool ok = false;
    std::vector<std::string> args;  // as on a command line: "--listen", "127.0.0.1:8080", ...
    std::string error;              // "LINE: why" when !ok
};

ConfigArgs parseConfigText(std::string_view text);

// Reads and parses FILE; errors name the file and line.
ConfigArgs readConfigFile(const std::string& path);

}  // namespace quoril::server
