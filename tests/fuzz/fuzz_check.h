// What the fuzz targets share: a property check that stops the run with the input saved, and the
// byte classes HTTP names.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "http/ascii.h"

namespace quoril::fuzz {

// A broken property is a fault like a crash: libFuzzer keeps the input that broke it.
inline void require(bool holds, const char* property, std::string_view detail = {}) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\n", property);
    if (!detail.empty()) {
        std::fprintf(stderr, "  in: \"");
        for (unsigned char c : detail) {
            if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
                std::fputc(c, stderr);
            else
                std::fprintf(stderr, "\\x%02x", c);
        }
        std::fprintf(stderr, "\"\n");
    }
    std::abort();
}

// RFC 9110 tchar.
inline bool isTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

inline bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

// A field value or reason phrase: no control byte but HTAB (so no CR, LF or NUL).
inline bool isFieldText(std::string_view s) {
    for (unsigned char c : s) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

using server::iequals;

// The input split at each occurrence of sep.
inline std::vector<std::string_view> splitAt(std::string_view input, std::string_view sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = input.find(sep);
        parts.push_back(input.substr(0, at));
        if (at == std::string_view::npos) return parts;
        input.remove_prefix(at + sep.size());
    }
}

}  // namespace quoril::fuzz
