// The control socket: a listening Unix-domain stream socket that only its owner can
// reach, in a folder that no other user can replace it in.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/result.h"
#include "base/system/fd.h"

namespace workercontrol {

// Owns the listening socket and the socket file it made. Move-only; not safe for
// concurrent use.
class unixListener {
 public:
  // Creates the socket's folder and missing parents (mode 0700; an existing folder
  // keeps its mode) and refuses, with "control socket folder %s ...", a folder that
  // another user owns or that others may write to, unless its sticky bit keeps them
  // from replacing entries they do not own. Removes whatever file is at path, then
  // listens there; the socket file is created owner-only (mode 0600) and is never
  // reachable by others, not even briefly. Failures are returned as they happen.
  static base::Result<unixListener> Listen(const std::string& path);

  unixListener(unixListener&&) = default;
  unixListener& operator=(unixListener&&) = delete;
  ~unixListener() { Close(); }

  // The listening descriptor (non-blocking), for poll.
  int fd() const { return socket_.Get(); }

  // One waiting connection, close-on-exec and non-blocking; nullopt when none is
  // waiting any more (the peer gave up, or a signal interrupted the call).
  base::Result<std::optional<base::UniqueFd>> Accept();

  // Closes the socket and removes the socket file, unless another socket has taken
  // its place since (a successor worker's). Safe to call twice.
  void Close();

 private:
  unixListener(base::UniqueFd socket, std::string path, dev_t device, ino_t inode)
      : socket_(std::move(socket)), path_(std::move(path)), device_(device), inode_(inode) {}

  base::UniqueFd socket_;
  std::string path_;
  dev_t device_ = 0;  // Identity of the socket file made by Listen.
  ino_t inode_ = 0;
};

}  // namespace workercontrol
