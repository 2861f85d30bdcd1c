// What the master tells the operator: one line on standard error, at once.
#pragma once

namespace quoril::server {

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quoril::server
