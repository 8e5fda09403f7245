/*
 * Plain socket helpers for tests that talk to a loopback port byte by byte.
 */
#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace testsupport {

base::UniqueFd ConnectLoopback(int port) {
  base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect returns an empty descriptor rather than an error.
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return base::UniqueFd();
  return socket;
}

std::string ReadToEnd(int socket) {
  std::string out;
  char chunk[4096];
  ssize_t n;
  // Reads until the peer closes or recv fails, so it blocks for as long as the peer keeps the
  // connection open.
  while ((n = ::recv(socket, chunk, sizeof chunk, 0)) > 0)
    out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

}  // namespace testsupport
