// Whole-file replacement that a reader sees either before or after, never half
// done, and that survives a crash once the call returns; and publishing a finished
// file under a name only while that name is free.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace atomicio {

// Replaces path with data: a temporary file beside it is written, flushed, given
// exactly the permission bits perm (whatever the creation mask), closed and renamed
// over path; then the folder is flushed. A symbolic link at path is replaced by a
// regular file (its target is untouched); other hard links of the old file keep the
// old content. The temporary file is removed on every failure before the rename.
// The new content is in place even when only the final folder flush fails.
base::Error WriteFile(const std::string& path, std::string_view data, mode_t perm);

// WriteFile of an already-encoded JSON value (a record's ToJSON, a base::json::Writer's
// text) re-laid with two-blank indentation and a final newline. Text that is not one
// valid JSON value fails with "marshal json: ..." and writes nothing.
base::Error WriteJSON(const std::string& path, std::string_view compactJSON, mode_t perm);

// WriteJSON of a DOM value: object keys in ascending byte order, <, > and & inside
// texts written as \u003c, \u003e and \u0026.
base::Error WriteJSONValue(const std::string& path, const nlohmann::json& value, mode_t perm);

struct [[nodiscard]] PublishResult {
  bool Published = false;
  // May be set even when Published is true (the folder flush or the removal of the
  // source failed after the name was taken).
  base::Error Err{};
};

// Hard-links source to destination, then removes source in every case. An existing
// destination is never replaced: that is "not published" and no failure. A
// failed removal of source (other than its absence) replaces the result's failure.
PublishResult ExclusivePublish(const std::string& source, const std::string& destination);

}  // namespace atomicio
