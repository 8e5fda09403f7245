// One accepted control connection: the request line read and the response line
// written before one deadline, with reading cut short when the server closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/system/fd.h"

namespace workercontrol {

// A request line may hold at most this many bytes, its newline included.
inline constexpr std::size_t kMaxRequestLine = 16384;

// "control connection closed by the server": the server began closing while the
// request was still being read; the connection is dropped without an answer.
extern const base::Error errServerClosing;

// Owns the connection's descriptor (non-blocking). Used by one thread.
class connection {
 public:
  // `closingFd` becomes readable when the server closes; the caller keeps it open
  // while this object is used.
  connection(base::UniqueFd socket, std::chrono::steady_clock::time_point deadline, int closingFd);

  // The bytes up to and including the first newline. Fails when the peer ends or
  // the deadline passes before a newline, when the line would exceed
  // kMaxRequestLine, on a read failure, or with errServerClosing.
  base::Result<std::string> readLine();

  // Writes the response and a newline unless the deadline has passed. Failures are
  // dropped: the peer is gone or too slow, and a retry of its request is answered
  // from the replay cache.
  void writeLine(std::string_view response);

 private:
  // Waits until the socket is ready for `events`. Fails at the deadline, on a poll
  // failure, or (when reading) with errServerClosing.
  base::Error waitReady(short events);

  base::UniqueFd socket_;
  std::chrono::steady_clock::time_point deadline_;
  int closingFd_;
};

}  // namespace workercontrol
