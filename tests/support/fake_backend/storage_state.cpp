/*
 * Keeps the fake storage under one mutex: granted token scopes, a path-keyed map of folders and
 * files, and pending tus uploads. MakeFolder, Remove and Put check the path against the map (Put
 * and MakeFolder also check the parent with hasParentFolder) and answer with HTTP statuses. Patch
 * appends bytes to an upload and, once the declared length is reached, stores a file entry.
 * Counters number tokens, uploads and ETags from 1, and test-only setters change the next upload
 * location and the offsets PATCH reports.
 */
#include "support/fake_backend/storage_state.h"

#include <algorithm>

#include "base/system/path.h"

namespace fakebackend {

// The counter only grows, so each call gives a fresh token: the first is "st-1", the next "st-2".
std::string StorageState::IssueToken(std::vector<std::string> scopes) {
  std::lock_guard lock(mu_);
  std::string token = "st-" + std::to_string(nextToken_++);
  tokens_[token] = std::move(scopes);
  return token;
}

// An unknown token gives false; otherwise the scope must equal one of the granted strings exactly.
bool StorageState::Allows(const std::string& token, const std::string& scope) const {
  std::lock_guard lock(mu_);
  auto found = tokens_.find(token);
  return found != tokens_.end() &&
         std::find(found->second.begin(), found->second.end(), scope) != found->second.end();
}

std::optional<StorageEntry> StorageState::Find(const std::string& path) const {
  // The root is answered before locking because entries_ never holds it; it comes back as a folder
  // with empty bytes.
  if (path == "/") return StorageEntry{.Folder = true};
  std::lock_guard lock(mu_);
  auto found = entries_.find(path);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::pair<std::string, StorageEntry>> StorageState::Children(
    const std::string& folder) const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, StorageEntry>> children;
  // An entry counts when its DirPath equals `folder` as given; walking the ordered map yields the
  // children in path order.
  for (const auto& [path, entry] : entries_)
    if (base::DirPath(path) == folder) children.emplace_back(path, entry);
  return children;
}

// The caller must hold mu_. The root always counts as a parent, and a parent that is a file gives
// false.
bool StorageState::hasParentFolder(const std::string& path) const {
  std::string parent = base::DirPath(path);
  if (parent == "/") return true;
  auto found = entries_.find(parent);
  return found != entries_.end() && found->second.Folder;
}

// Put, Patch and PutFile share this counter; with it at 3 the tag is "\"e-3\"", quotes included.
std::string StorageState::nextETag() { return "\"e-" + std::to_string(nextETag_++) + "\""; }

int StorageState::MakeFolder(const std::string& path) {
  std::lock_guard lock(mu_);
  // Conflicts are checked before the parent, so an existing path answers 405 even when its parent
  // is gone.
  if (path == "/" || entries_.contains(path)) return 405;
  if (!hasParentFolder(path)) return 409;
  entries_[path] = StorageEntry{.Folder = true};
  return 201;
}

int StorageState::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  if (!entries_.contains(path)) return 404;
  // Matching on the prefix path + "/" takes the folder's contents too: removing "/docs" drops
  // "/docs/a" but keeps "/docs2".
  std::erase_if(entries_, [&path](const auto& entry) {
    return entry.first == path || entry.first.starts_with(path + "/");
  });
  return 204;
}

StorageAnswer StorageState::Put(const std::string& path, std::string bytes, std::string mime,
                                bool onlyNew) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(path);
  // With `onlyNew`, an existing path or the root answers 412 before the parent and folder checks
  // run.
  if (onlyNew && (found != entries_.end() || path == "/")) return {412};
  // An existing file may be replaced, but a folder can't be overwritten by a file.
  if (!hasParentFolder(path) || (found != entries_.end() && found->second.Folder)) return {409};
  std::string etag = nextETag();
  entries_[path] = StorageEntry{false, std::move(bytes), std::move(mime), etag};
  return {201, 0, etag};
}

std::string StorageState::CreateUpload(std::int64_t length, std::string path, std::string mime) {
  std::lock_guard lock(mu_);
  // The upload starts with no bytes; its path isn't checked until it completes.
  std::string id = "u-" + std::to_string(nextUpload_++);
  uploads_[id] = upload{length, std::move(path), std::move(mime), ""};
  return id;
}

StorageAnswer StorageState::Patch(const std::string& id, std::int64_t offset,
                                  const std::string& bytes) {
  std::lock_guard lock(mu_);
  auto found = uploads_.find(id);
  if (found == uploads_.end()) return {404};
  upload& pending = found->second;
  auto have = static_cast<std::int64_t>(pending.bytes.size());
  // A PATCH must start exactly where the held bytes end: holding 10 bytes, a PATCH at offset 5
  // gets 409 with offset 10, so the client can resume.
  if (offset != have) return {409, have};
  // With length 100 and 90 bytes held, a 20-byte chunk gets 413 with offset 90 and nothing is
  // appended.
  if (have + static_cast<std::int64_t>(bytes.size()) > pending.length) return {413, have};
  pending.bytes += bytes;
  have = static_cast<std::int64_t>(pending.bytes.size());
  // On completion the bytes are stored at the path, replacing what is there, with no parent folder
  // check.
  if (have == pending.length)
    entries_[pending.path] = StorageEntry{false, pending.bytes, pending.mime, nextETag()};
  // With a shortfall of 4 and 100 bytes held, the reply reports 96.
  return {204, have - shortfall_};
}

void StorageState::SetNextUploadLocation(std::string location) {
  std::lock_guard lock(mu_);
  nextLocation_ = std::move(location);
}

std::optional<std::string> StorageState::TakeNextUploadLocation() {
  std::lock_guard lock(mu_);
  // The location is cleared as it is taken, so it answers only one creation.
  return std::exchange(nextLocation_, std::nullopt);
}

void StorageState::SetOffsetShortfall(std::int64_t bytes) {
  std::lock_guard lock(mu_);
  shortfall_ = bytes;
}

void StorageState::PutFile(const std::string& path, std::string bytes, std::string mime) {
  std::lock_guard lock(mu_);
  // Walks up from the file's folder to the root: "/a/b/c.txt" makes "/a/b" and "/a". try_emplace
  // leaves any existing entry at those paths as it is.
  for (std::string folder = base::DirPath(path); folder != "/"; folder = base::DirPath(folder))
    entries_.try_emplace(folder, StorageEntry{.Folder = true});
  entries_[path] = StorageEntry{false, std::move(bytes), std::move(mime), nextETag()};
}

}  // namespace fakebackend
