#include "mcpserve/local/streamed_download.h"

#include <optional>

#include "base/http/errors.h"
#include "base/sprintf.h"
#include "mcpserve/files/safe_write.h"

namespace mcpserve {
namespace {

// The reply body, appended to the destination's temporary file piece by piece.
class DownloadWriter {
 public:
  DownloadWriter(const std::string& path, mode_t mode) : path_(path), mode_(mode) {}

  base::Error Append(std::string_view piece) {
    if (!file_) TRY(begin());
    if (base::Error err = file_->Write(piece)) return writeFailure_ = err;
    written_ += piece.size();
    return nullptr;
  }
  // The write's own failure, when the request ended because of one.
  const base::Error& writeFailure() const { return writeFailure_; }
  // Renames the whole file into place; an empty body makes an empty file.
  base::Error Commit() {
    if (!file_) TRY(begin());
    return file_->Commit();
  }
  std::size_t written() const { return written_; }

 private:
  base::Error begin() {
    auto begun = PendingSafeWrite::Begin(path_, mode_);
    if (!begun) return writeFailure_ = begun.error();
    file_.emplace(std::move(*begun));
    return nullptr;
  }

  const std::string& path_;
  mode_t mode_;
  std::optional<PendingSafeWrite> file_;
  base::Error writeFailure_;
  std::size_t written_ = 0;
};

}  // namespace

base::Result<std::size_t> downloadToFile(const std::string& path, mode_t mode,
                                         std::string_view shownPath,
                                         const DownloadRequest& request) {
  DownloadWriter writer(path, mode);
  auto reply =
      request({.Sink = [&writer](std::string_view piece) { return writer.Append(piece); }});
  if (writer.writeFailure()) return base::Fail(writer.writeFailure());
  if (!reply && base::As<base::http::ReplyTooLargeError>(reply.error()))
    return base::Fail(
        base::Errorf("GET %s: the reply exceeds the 128 MiB download limit", shownPath));
  if (!reply) return base::Fail(reply.error());
  TRY(writer.Commit());
  return writer.written();
}

}  // namespace mcpserve
