// Letter-case and white-space helpers for HTTP field names and values (ASCII only, as HTTP is).
#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

namespace quoril::server {

inline char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Without the C library's locale: the interpreter may set one, and HTTP's case is ASCII's.
inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
    }
    return true;
}

// Without the optional white space (spaces and tabs) around a field value.
inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace quoril::server
