// One header line of a request, as received.
#pragma once

#include <string>

namespace quoril::server {

struct HeaderField {
    std::string name;
    std::string value;
};

}  // namespace quoril::server
