// The files of a TLS listener.
#pragma once

#include <string>

namespace quoril::server {

struct TlsFiles {
    std::string certificate;  // PEM, the server's certificate followed by its chain
    std::string key;          // PEM
    std::string clientCa;     // PEM; set: a client certificate is requested and checked
};

}  // namespace quoril::server
