/*
 * Formats a message into a fixed buffer, cutting it at 511 characters, and writes it to stderr as
 * one flushed line.
 */
#include "garden/master_messages.h"

#include <cstdarg>
#include <cstdio>

namespace quoril::server {

void say(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "quoril-server: %s\n", text);
    std::fflush(stderr);
}

}  // namespace quoril::server
