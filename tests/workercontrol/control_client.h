// A Manager stand-in for the control channel tests: one connection, the bytes it
// sends, and everything the server answers until it closes the connection.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/system/fd.h"

namespace controltest {

inline constexpr const char* kNonce = "0123456789abcdef";

// A connection to the socket at path; fails the test (and gives none) when it
// cannot connect. Returns once the server's listener has queued it.
inline base::UniqueFd Connect(const std::string& path) {
  base::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
    return socket;
  ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
  return base::UniqueFd();
}

// Everything the server sends until it closes (or resets) the connection.
inline std::string ReadAll(const base::UniqueFd& socket) {
  std::string answer;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(socket.Get(), buffer, sizeof(buffer))) > 0)
    answer.append(buffer, static_cast<std::size_t>(got));
  return answer;
}

// Sends `bytes` on a new connection, half-closes when asked, and reads the answer.
inline std::string Exchange(const std::string& path, const std::string& bytes,
                            bool halfClose = false) {
  base::UniqueFd socket = Connect(path);
  if (!socket) return "";
  if (base::Error err = base::WriteAll(socket.Get(), bytes)) {
    ADD_FAILURE() << err.message();
    return "";
  }
  if (halfClose) ::shutdown(socket.Get(), SHUT_WR);
  return ReadAll(socket);
}

// Milliseconds since the Unix epoch, `aheadMS` from now.
inline std::int64_t DeadlineIn(std::int64_t aheadMS) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return now.count() + aheadMS;
}

// A well-formed request: protocol 1, the shared nonce, a deadline 60 s ahead unless
// another is given.
inline nlohmann::json Request(const std::string& requestID, const std::string& operation = "status",
                              std::int64_t deadlineUnixMS = DeadlineIn(60000)) {
  return {{"protocol_version", 1},
          {"request_id", requestID},
          {"transition_id", "tr-1"},
          {"operation", operation},
          {"expected_runtime_id", "rt-1"},
          {"deadline_unix_ms", deadlineUnixMS},
          {"nonce", kNonce}};
}

// The request's compact text and a newline.
inline std::string Line(const nlohmann::json& request) { return request.dump() + "\n"; }

}  // namespace controltest
