// quoril-server --help, made from the option table.
#pragma once

#include <string>

namespace quoril::server {

std::string usageText();

}  // namespace quoril::server
