// The --config file: one "option value" per line with the long option names ("listen
// 127.0.0.1:8080", "--listen 127.0.0.1:8080" alike), a bare name for a flag ("quiet"), blank lines
// and "#" comments. Names, flags and values are checked against the option table.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/option_table.h"

namespace quoril::server {

struct ConfigLine {
    std::size_t line = 0;
    const OptionRow* option = nullptr;
    std::string value;  // empty for a flag
};

struct ConfigArgs {
    bool ok = false;
    std::vector<ConfigLine> lines;
    std::string error;  // "LINE: why" when !ok
};

ConfigArgs parseConfigText(std::string_view text);

// Reads and parses FILE; errors name the file and line.
ConfigArgs readConfigFile(const std::string& path);

}  // namespace quoril::server
