// The receipt an interrupted runtime leaves beside its journal for its successor: which
// worker, runtime, journal and process handed over, and the journal's state then.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::json {
class Writer;
}

namespace workerapp {

struct updateCutoverReceipt {
  std::int64_t SchemaVersion = 1;
  std::string TransitionID;
  std::string WorkerID;
  std::string RuntimeID;
  std::string JournalPathSHA256;  // Of the lexically cleaned journal path.
  std::string JournalSHA256;      // Of the journal file's bytes.
  std::int64_t Unflushed = 0;
  std::int64_t AcknowledgedUnknown = 0;
  std::int64_t SourcePID = 0;
  std::string SourcePIDStartTime;  // "ps:" and the lstart words.
  std::string ManifestSHA256;      // Of the running executable's bytes.

  // The members in order, each always written.
  std::string ToJSON() const;
  static base::Result<updateCutoverReceipt> FromJSON(std::string_view text);
  bool operator==(const updateCutoverReceipt&) const = default;
};

// "update-cutover-" and the SHA-256 of the trimmed transition id, ".json".
std::string updateCutoverReceiptName(std::string_view transitionID);

// The SHA-256 of the running executable's bytes, in hexadecimal; found through
// /proc/self/exe. Blocks reading the file.
base::Result<std::string> runningManifestSHA256();

}  // namespace workerapp
