// quoril-server(1) in roff, its OPTIONS made from the option table (quoril-server --man).
#pragma once

#include <string>
#include <string_view>

namespace quoril::server {

std::string manPage();

// Text as roff shows it literally: backslashes and minus signs escaped, no request at a line start.
std::string roffEscape(std::string_view text);

}  // namespace quoril::server
