// TLS for --listen-tls: the server's context (TLS 1.2 and 1.3 only, Mozilla's "intermediate"
// ciphers, an optional client certificate request) and the server variables of a session.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/tls_files.h"

namespace quoril::server {

// Null, with the reason, when a file cannot be read or the key does not fit the certificate.
std::unique_ptr<boost::asio::ssl::context> makeTlsContext(const TlsFiles& files,
                                                          std::string& error);

// HTTPS_KEYSIZE, HTTPS_SECRETKEYSIZE, HTTPS_SERVER_ISSUER, HTTPS_SERVER_SUBJECT and the CERT_*
// variables of an established session (CERT_FLAGS "0" and the others empty without a client
// certificate).
std::vector<std::pair<std::string, std::string>> tlsVariables(SSL* session);

}  // namespace quoril::server
