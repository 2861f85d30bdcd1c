// Unnamed temporary files for bytes the server holds on a client's behalf (request bodies, the
// responses a slow client cannot take yet).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/unique_fd.h"

namespace quoril::server {

// $TMPDIR as the process first saw it, else /tmp: a script that changes its environment
// (os.environ) moves none of the server's files.
const std::string& temporaryDirectory();

// An unnamed file in directory (empty: temporaryDirectory()); where the file system cannot make
// one, a named one unlinked at once. Not open (and why in error) when neither can be made.
UniqueFd openTemporaryFile(const std::string& directory, std::string& error);

// Writes all of bytes into the file at end, which moves on with every byte written. False, with
// why in error, when the file takes no more (a full disk among them).
bool appendToTemporaryFile(int fd, std::string_view bytes, std::uint64_t& end, std::string& error);

}  // namespace quoril::server
