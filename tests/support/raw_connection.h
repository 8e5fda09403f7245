// Plain TCP connections to a server on 127.0.0.1, for tests that send a server raw
// bytes (a half-sent request, a body a byte at a time) and read what it answers.
#pragma once

#include <string>

#include "base/system/fd.h"

namespace testsupport {

// A socket connected to 127.0.0.1:port; empty when nothing listens there.
base::UniqueFd ConnectLoopback(int port);
// Everything the peer sends until it closes the connection (or resets it).
std::string ReadToEnd(int socket);

}  // namespace testsupport
