// The user's file storage as the fake backend keeps it: scoped storage tokens, a tree of
// folders and files behind the WebDAV routes, and tus uploads in progress.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fakebackend {

struct StorageEntry {
  bool Folder = false;
  std::string Bytes{};
  std::string MIME{};
  std::string ETag{};  // Quoted, as sent.
};

// An HTTP status and, for a tus PATCH, the upload's offset after it.
struct StorageAnswer {
  int Status = 0;
  std::int64_t Offset = 0;
  std::string ETag{};
};

// Paths are unescaped and absolute ("/docs/a b.txt"); "/" is the root folder, always
// there. Safe for the server's threads and the test's thread at once.
class StorageState {
 public:
  // A new token "st-<n>" granting the scopes.
  std::string IssueToken(std::vector<std::string> scopes);
  bool Allows(const std::string& token, const std::string& scope) const;

  std::optional<StorageEntry> Find(const std::string& path) const;
  // The folder's direct children with their paths, in path order.
  std::vector<std::pair<std::string, StorageEntry>> Children(const std::string& folder) const;
  // MKCOL: 201, 405 when something is there, 409 when the parent folder is missing.
  int MakeFolder(const std::string& path);
  // DELETE, folders with what they hold: 204, or 404.
  int Remove(const std::string& path);
  // PUT: 201 with the new ETag, 412 when `onlyNew` and something is there, 409 when the
  // parent folder is missing or the path is a folder.
  StorageAnswer Put(const std::string& path, std::string bytes, std::string mime, bool onlyNew);

  // tus creation: gives the upload's id, "u-<n>".
  std::string CreateUpload(std::int64_t length, std::string path, std::string mime);
  // tus PATCH: 204 with the new offset (the file is stored once complete), 404 for an
  // unknown upload, 409 when `offset` is not the upload's, 413 past its length.
  StorageAnswer Patch(const std::string& id, std::int64_t offset, const std::string& bytes);
  // The upload's location that the next creation answers with, in place of
  // "/storage/uploads/<id>": for clients that must refuse one.
  void SetNextUploadLocation(std::string location);
  std::optional<std::string> TakeNextUploadLocation();
  // PATCH replies acknowledge this many bytes fewer than they took.
  void SetOffsetShortfall(std::int64_t bytes);

  // A file put there by the test, its missing folders made.
  void PutFile(const std::string& path, std::string bytes, std::string mime = "");

 private:
  struct upload {
    std::int64_t length = 0;
    std::string path;
    std::string mime;
    std::string bytes;
  };
  bool hasParentFolder(const std::string& path) const;  // Under mu_.
  std::string nextETag();                               // Under mu_.

  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> tokens_;
  std::map<std::string, StorageEntry> entries_;  // Without the root.
  std::map<std::string, upload> uploads_;
  std::optional<std::string> nextLocation_;
  std::int64_t shortfall_ = 0;
  int nextToken_ = 1;
  int nextUpload_ = 1;
  int nextETag_ = 1;
};

}  // namespace fakebackend
