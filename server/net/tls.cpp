/*
 * Builds the OpenSSL context for TLS listeners and turns an established session into a list of
 * server variables. makeTlsContext sets protocol and cipher limits first, then loads the
 * certificate, the key and an optional client CA; the first step that fails drops the context and
 * leaves its reason in the error string. tlsVariables reads the certificates and keys of one
 * session through the small formatting helpers, which answer an absent name or key with an empty
 * string or 0 instead of an error.
 */
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quoril::server {
namespace {

namespace ssl = boost::asio::ssl;

// Mozilla's "intermediate" configuration (version 5.7) for TLS 1.2; TLS 1.3 keeps OpenSSL's
// three suites, which are the same list.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
// TLS 1.3 suites have a setter of their own in OpenSSL, so neither this list nor the TLS 1.2 one
// affects the other.
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:prime256v1:secp384r1";

// Takes the oldest entry of this thread's OpenSSL error queue, which is the first cause, and
// empties the rest so that a later failure does not report a leftover.
std::string openSslError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    // ERR_error_string_n cuts the text to the buffer and always ends it with a NUL.
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// "C=US, O=Example, CN=www.example.org", as IIS forms a distinguished name.
std::string nameText(X509_NAME* name) {
    if (!name) return {};
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return {};
    // Separates the parts with ", " in the order the certificate holds them. With ESC_MSB masked
    // out, bytes above 127 are written as they are, not as backslash escapes.
    X509_NAME_print_ex(bio, name, 0,
                       (XN_FLAG_SEP_CPLUS_SPC | ASN1_STRFLGS_RFC2253) & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // The data pointer belongs to the BIO and has no ending NUL, so the text is copied by size
    // before BIO_free.
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, data + (size > 0 ? size : 0));
    BIO_free(bio);
    return text;
}

int keyBits(EVP_PKEY* key) { return key ? EVP_PKEY_bits(key) : 0; }

// Two lower-case hex digits per byte, joined by dashes, in the order OpenSSL stores the bytes:
// 0x01 0xab gives "01-ab".
std::string serialText(X509* certificate) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
    std::string text;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; serial && i < serial->length; ++i) {
        if (!text.empty()) text.push_back('-');
        text.push_back(hex[serial->data[i] >> 4]);
        text.push_back(hex[serial->data[i] & 15]);
    }
    return text;
}

// SHA-256 over the certificate's DER form as 64 hex digits without separators, or an empty string
// if the digest fails.
std::string fingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    return text;
}

}  // namespace

std::unique_ptr<ssl::context> makeTlsContext(const TlsFiles& files, std::string& error) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    // Must run right after the failing call, while its error is still queued. The nullptr it
    // returns becomes the function's empty result, and the local context is freed on the way out.
    auto fail = [&error](const std::string& what) {
        error = what + ": " + openSslError();
        return nullptr;
    };
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // The client's order among these ciphers, as the intermediate configuration has it.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) return fail("TLS 1.2 ciphers");
    if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) return fail("TLS 1.3 cipher suites");
    if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return fail("TLS groups");
    // Reads PEM with the server's own certificate first, then the intermediates that are sent
    // along with it.
    if (SSL_CTX_use_certificate_chain_file(ctx, files.certificate.c_str()) != 1)
        return fail("cannot use the certificate " + files.certificate);
    if (SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1)
        return fail("cannot use the key " + files.key);
    if (SSL_CTX_check_private_key(ctx) != 1)
        return fail("the key " + files.key + " does not belong to " + files.certificate);
    // Without a client CA file no certificate is requested from clients.
    if (!files.clientCa.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, files.clientCa.c_str(), nullptr) != 1)
            return fail("cannot use the client CA file " + files.clientCa);
        // The same file is read twice for two uses: above as the trust anchors for verification,
        // here for the CA names sent to the client so that it can choose a fitting certificate.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.clientCa.c_str());
        if (!names) return fail("no certificate in the client CA file " + files.clientCa);
        // The context takes ownership of the names; they must not be freed here.
        SSL_CTX_set_client_CA_list(ctx, names);
        // Requested, not required: a client without one is served with CERT_FLAGS "0"; one that
        // sends a certificate the CA did not sign fails the handshake.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        static const unsigned char sessionContext[] = "quoril-server";
        // With peer verification on, OpenSSL refuses to resume a session that has no id context.
        // The size leaves out the literal's ending NUL, giving 13 bytes.
        SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
    }
    return context;
}

std::vector<std::pair<std::string, std::string>> tlsVariables(SSL* session) {
    std::vector<std::pair<std::string, std::string>> v;
    int secretBits = 0;
    const int cipherBits = SSL_get_cipher_bits(session, &secretBits);
    // A borrowed pointer, not to be freed, unlike the peer certificate below; it may be null, and
    // then issuer and subject stay empty.
    X509* own = SSL_get_certificate(session);
    const std::string serverIssuer = own ? nameText(X509_get_issuer_name(own)) : std::string();
    const std::string serverSubject = own ? nameText(X509_get_subject_name(own)) : std::string();
    v.emplace_back("HTTPS_KEYSIZE", std::to_string(cipherBits));
    v.emplace_back("HTTPS_SECRETKEYSIZE", std::to_string(keyBits(SSL_get_privatekey(session))));
    v.emplace_back("HTTPS_SERVER_ISSUER", serverIssuer);
    v.emplace_back("HTTPS_SERVER_SUBJECT", serverSubject);
    v.emplace_back("CERT_KEYSIZE", std::to_string(cipherBits));
    v.emplace_back("CERT_SECRETKEYSIZE", std::to_string(keyBits(SSL_get_privatekey(session))));
    v.emplace_back("CERT_SERVER_ISSUER", serverIssuer);
    v.emplace_back("CERT_SERVER_SUBJECT", serverSubject);
    // The get1 form adds a reference, which the X509_free below gives back once the strings are
    // copied out.
    X509* peer = SSL_get1_peer_certificate(session);
    if (peer) {
        v.emplace_back("CERT_FLAGS", "1");
        v.emplace_back("CERT_SUBJECT", nameText(X509_get_subject_name(peer)));
        v.emplace_back("CERT_ISSUER", nameText(X509_get_issuer_name(peer)));
        v.emplace_back("CERT_SERIALNUMBER", serialText(peer));
        v.emplace_back("CERT_COOKIE", fingerprint(peer));
        X509_free(peer);
    } else {
        v.emplace_back("CERT_FLAGS", "0");
        // The names are still listed, with empty values, so a session yields the same set of
        // variables with or without a client certificate.
        for (const char* name : {"CERT_SUBJECT", "CERT_ISSUER", "CERT_SERIALNUMBER", "CERT_COOKIE"})
            v.emplace_back(name, "");
    }
    return v;
}

}  // namespace quoril::server
