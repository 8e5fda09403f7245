// The owner-private state files of the polling identity and the polling credential:
// how they are read (regular, no bits for group or others, no symbolic link) and
// how their folder is prepared (created and set to mode 0700).
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace workerhttp {

// "polling state must be an owner-private regular file"
extern const base::Error ErrPollingStateNotPrivate;
// "polling state file is too large": more than kMaxPollingStateBytes.
extern const base::Error ErrPollingStateTooLarge;

// A state file holds two keys or one credential; anything bigger is not ours.
inline constexpr long kMaxPollingStateBytes = 64 * 1024;

// Reads path as one JSON value. The path is inspected without following a final
// symbolic link: a failure there (not found included, base::IsErrno(err, ENOENT))
// is returned unchanged; anything but a regular file without group or other
// permission bits gives ErrPollingStateNotPrivate. The file is then opened without
// following links and without blocking, and checked again on the open descriptor,
// so a file swapped in between is refused too. Read and decode failures are
// returned unchanged.
base::Result<nlohmann::json> readPrivateJSON(const std::string& path);

// Creates dir and its missing parents with mode 0700, then sets dir itself to
// exactly 0700 (whatever the creation mask, and also when it already existed). The
// two steps fail separately so that each caller can word them.
struct privateFolderError {
  base::Error Create{};  // Creating dir or a parent failed.
  base::Error Secure{};  // Setting dir's mode failed.
  explicit operator bool() const { return Create || Secure; }
};
privateFolderError makePrivateFolder(const std::string& dir);

}  // namespace workerhttp
