// The journal's tail: the changes saved since the journal file was last written whole,
// one line each after a header naming that file, appended and flushed in place, so that
// a save costs what it changes rather than everything the journal holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/system/fd.h"

namespace workerhttp {

// Where the tail of the journal at journalPath lives: beside it, journalPath + ".changes".
std::string JournalTailPath(const std::string& journalPath);

// The change lines, in order, that the tail holds for the journal file whose bytes are
// journalBytes (it names them by their SHA-256). Empty when there is no tail, or when
// its header names another file: a crash between a whole write of the journal and the
// start of its new tail leaves the old tail, whose changes that write holds. A last line
// without its newline is an append a crash cut short, whose save never returned: it is
// left out. The tail must be owner-private as the journal is (ErrJournalNotPrivate); a
// header that does not read is ErrJournalInvalid; other failures are
// "read Worker journal: %w". Blocks on file I/O.
base::Result<std::vector<std::string>> readJournalTail(const std::string& journalPath,
                                                       std::string_view journalBytes);

// An open tail that takes the journal's saves as appended lines. Owned by the journal,
// which serialises its use.
class journalTail {
 public:
  // Starts a new tail for the journal file whose bytes hash (SHA-256, lower-case
  // hexadecimal) to journalSHA256: its header
  // is written beside the tail as a temporary file, flushed, renamed over the tail and
  // the folder flushed (writeJournalFile's steps and failures), so a crash leaves the old
  // tail or the new one, and the new one stays once it is in place.
  static base::Result<journalTail> Begin(const std::string& journalPath,
                                         std::string_view journalSHA256);

  // Appends line and a newline, then flushes the file's data to stable storage; the save
  // is durable once this returns null. After a failure the tail may end in a torn line:
  // nothing more may be appended to it ("persist Worker journal: %w").
  base::Error Append(std::string_view line);
  // The tail's size in bytes, its header included.
  std::uint64_t Size() const { return size_; }
  // Whether any change was appended since Begin.
  bool HasChanges() const { return changes_ > 0; }

 private:
  journalTail(std::string path, base::UniqueFd fd, std::uint64_t size)
      : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}

  std::string path_;
  base::UniqueFd fd_;  // Open for appending.
  std::uint64_t size_ = 0;
  std::uint64_t changes_ = 0;
};

}  // namespace workerhttp
