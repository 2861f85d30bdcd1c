// What the server makes sure of before it binds and forks: descriptors enough for its
// connections, the processors it may run on, and an event log it can write.
#pragma once

#include <string>

namespace quoril::server {

// The soft limit of open descriptors raised to the hard one.
void raiseDescriptorLimit();

// The processors this process may run on (its affinity), at least 1.
unsigned usableCpus();

// The extension appends to the event log as it goes and has nowhere to say that it cannot: the
// file is opened here, as the extension opens it, so that a wrong path stops the start. False,
// with why in error, when it cannot be written.
bool eventLogWritable(const std::string& path, std::string& error);

}  // namespace quoril::server
