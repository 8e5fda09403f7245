/*
 * Records what a backup holds, entry by entry, and checks a backup against that record. backUpPath
 * copies a path through copyPath, turning each copied entry into a record entry with the
 * original's permission bits while the copy gets private bits. listBackup walks a backup the same
 * way with a stack of levels, holding one folder open and climbing back with identity checks.
 * backupEntriesByPlace keys entries by their place below the backed-up path, and backupDifferences
 * uses those keys to name what is missing, changed or extra. WriteJSON and FromJSON share one
 * field table.
 */
#include "mcpserve/skills/workspace_sync_contents.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <utility>

#include "base/concurrency/context.h"
#include "base/json/record.h"
#include "base/sprintf.h"
#include "base/system/hash.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "mcpserve/files/folder_walk.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/files/safe_write.h"
#include "mcpserve/skills/file_name_codec.h"
#include "mcpserve/skills/workspace_sync_copy.h"

namespace mcpserve {
namespace {

// One table serves both writing and decoding, so the two cannot drift apart; size and sha256 are
// left out when empty, so folders, links and special entries carry neither.
constexpr auto kBackupEntryJSON =
    base::json::Object<workspaceSyncBackupEntry>()
        .Field("parent", &workspaceSyncBackupEntry::Parent)
        .Field("name", &workspaceSyncBackupEntry::Name, FileNameCodec{})
        .Field("kind", &workspaceSyncBackupEntry::Kind)
        .Field("mode", &workspaceSyncBackupEntry::Mode)
        .OmitEmpty("size", &workspaceSyncBackupEntry::Size)
        .OmitEmpty("sha256", &workspaceSyncBackupEntry::SHA256);

// Differences named in one failure; the rest are counted.
constexpr std::size_t kDifferencesNamed = 8;

// Given to every copy whatever the original's bits, so the backup can always be read and removed
// by us.
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// A missing parent becomes -1 and a null `data` leaves Size 0 and SHA256 empty; a file of 3 bytes
// gets Size 3 and the hex digest of those 3 bytes.
workspaceSyncBackupEntry entryOf(std::optional<std::size_t> parent, std::string_view name,
                                 std::string kind, mode_t mode, const std::string* data) {
  workspaceSyncBackupEntry entry{.Parent = parent ? static_cast<std::int64_t>(*parent) : -1,
                                 .Name = std::string(name),
                                 .Kind = std::move(kind),
                                 .Mode = mode};
  if (data == nullptr) return entry;
  entry.Size = data->size();
  entry.SHA256 = base::SHA256Hex(*data);
  return entry;
}

// copyPath only hands over files and folders (anything else is refused before this), so only those
// two kinds are recorded here.
workspaceSyncBackupEntry entryOf(const copiedEntry& copied) {
  return entryOf(copied.parent, copied.name, copied.folder ? "folder" : "file", copied.mode,
                 copied.data);
}

// Whether two entries hold the same, permission bits aside.
bool sameContent(const workspaceSyncBackupEntry& a, const workspaceSyncBackupEntry& b) {
  // Mode is left out because listBackup finds the backup's private bits (0700, 0600), which would
  // otherwise never match the original's recorded bits.
  return a.Parent == b.Parent && a.Name == b.Name && a.Kind == b.Kind && a.Size == b.Size &&
         a.SHA256 == b.SHA256;
}

// One folder being listed: the entries still to list (the next one last), its index, and
// which folder it is, for the checked climb back to it.
struct listLevel {
  std::vector<std::string> left;
  std::size_t index = 0;
  FolderIdentity identity;
};

// Lists the entry `name` of the held folder `at`: a file read and digested at once, a
// folder by going down into it.
base::Error listEntry(SafeFolder& at, std::vector<listLevel>& levels,
                      std::vector<workspaceSyncBackupEntry>& found, const std::string& name) {
  std::string path = childPath(at.path, name);
  struct stat info {};
  if (::fstatat(at.fd.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return base::PathError("lstat", path, errno);
  std::optional<std::size_t> parent;
  if (!levels.empty()) parent = levels.back().index;
  // Only the starting path is recorded with an empty name, as copyPath records it, so the first
  // entries of a record and a listing line up.
  std::string_view recordedName = parent ? std::string_view(name) : std::string_view();
  auto mode = static_cast<mode_t>(info.st_mode & 0777);
  if (S_ISDIR(info.st_mode)) {
    // Pushed before its entries so that its index, found.size() - 1, is what they name as Parent.
    found.push_back(entryOf(parent, recordedName, "folder", mode, nullptr));
    base::UniqueFd below = TRY(openFolderBelow(at.fd.Get(), name, path));
    listLevel level{.left = TRY(namesLastFirst(below.Get(), path)),
                    .index = found.size() - 1,
                    .identity = TRY(identifyFolder(below.Get(), path))};
    levels.push_back(std::move(level));
    // The parent's descriptor is given up here, which is why leaving this folder needs the checked
    // climb back.
    at = SafeFolder{std::move(below), std::move(path)};
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    found.push_back(
        entryOf(parent, recordedName, S_ISLNK(info.st_mode) ? "link" : "special", mode, nullptr));
    return nullptr;
  }
  // A file that vanished between the stat and the read is reported as ENOENT rather than skipped.
  std::optional<std::string> data = TRY(readSafeFileIn(at, name, kWorkspaceSyncCopyLimit));
  if (!data) return base::PathError("open", path, ENOENT);
  found.push_back(entryOf(parent, recordedName, "file", mode, &*data));
  return nullptr;
}

// "/<name>" below the backed-up path for each entry ("" for the path itself), built from
// the folders that hold it; an entry naming no folder before it stands on its own.
std::vector<std::string> entryPaths(const std::vector<workspaceSyncBackupEntry>& entries) {
  // For entries [folder "", file "a" parent 0, folder "b" parent 0, file "c" parent 2] this gives
  // "", "/a", "/b", "/b/c". The first entry is always "", and a Parent of -1 or one not listed yet
  // places the entry directly below the path.
  std::vector<std::string> paths;
  for (const workspaceSyncBackupEntry& entry : entries) {
    bool inFolder = entry.Parent >= 0 && static_cast<std::size_t>(entry.Parent) < paths.size();
    if (paths.empty()) {
      paths.push_back("");
      continue;
    }
    paths.push_back((inFolder ? paths[static_cast<std::size_t>(entry.Parent)] : "") + "/" +
                    entry.Name);
  }
  return paths;
}

bool sameKindAndBytes(const workspaceSyncBackupEntry& a, const workspaceSyncBackupEntry& b) {
  return a.Kind == b.Kind && a.Size == b.Size && a.SHA256 == b.SHA256;
}

}  // namespace

void workspaceSyncBackupEntry::WriteJSON(base::json::Writer& writer) const {
  kBackupEntryJSON.Write(writer, *this);
}

base::Result<workspaceSyncBackupEntry> workspaceSyncBackupEntry::FromJSON(
    const nlohmann::json& value) {
  return kBackupEntryJSON.Decode(value);
}

base::Result<std::vector<workspaceSyncBackupEntry>> backUpPath(const base::Context& ctx,
                                                               std::string_view path,
                                                               std::string_view backup) {
  std::vector<workspaceSyncBackupEntry> entries;
  // The original's bits go into the record; the copy's are ours alone, so that a folder
  // the user made read-only never keeps the backup from being read or removed.
  auto record = [&entries](const copiedEntry& copied) -> base::Result<mode_t> {
    entries.push_back(entryOf(copied));
    return copied.folder ? kPrivateFolderMode : kPrivateFileMode;
  };
  // A failed copy discards the entries gathered so far; the caller gets only the failure.
  TRY(copyPath(ctx, path, backup, record));
  return entries;
}

base::Result<std::vector<workspaceSyncBackupEntry>> listBackup(std::string_view backup) {
  std::string absolute = TRY(base::AbsolutePath(backup));
  // Opens the folder that holds the backup, not the backup itself, so that listEntry can stat and
  // enter it like any other entry.
  auto folder = TRY(openSafeFolder(base::DirPath(absolute), CreateFolders::No));
  if (!folder) return base::Fail(base::PathError("lstat", absolute, ENOENT));
  SafeFolder at = std::move(*folder);
  // A stack of levels instead of recursion, and one folder held: the depth of a tree costs
  // neither stack nor descriptors.
  std::vector<listLevel> levels;
  std::vector<workspaceSyncBackupEntry> found;
  // With no level yet, the backup itself is listed as the path itself: parent -1, empty name.
  TRY(listEntry(at, levels, found, base::BasePath(absolute)));
  while (!levels.empty()) {
    listLevel& here = levels.back();
    if (!here.left.empty()) {
      std::string name = std::move(here.left.back());
      here.left.pop_back();
      TRY(listEntry(at, levels, found, name));
      continue;
    }
    levels.pop_back();
    // The starting folder's level is done; nothing above it was entered, so there is no climb.
    if (levels.empty()) break;
    std::string up = parentPath(at.path);
    // The climb is checked against the identity recorded when the folder above was entered; if the
    // folder was moved away meanwhile, the listing stops rather than read a different tree.
    auto parent = TRY(climbToParent(at.fd.Get(), levels.back().identity, up));
    if (!parent)
      return base::Fail(base::Errorf("list %s: the folder was moved while it was read", at.path));
    at = SafeFolder{std::move(*parent), std::move(up)};
  }
  return found;
}

std::map<std::string, const workspaceSyncBackupEntry*> backupEntriesByPlace(
    const std::vector<workspaceSyncBackupEntry>& entries) {
  std::vector<std::string> paths = entryPaths(entries);
  std::map<std::string, const workspaceSyncBackupEntry*> indexed;
  // emplace keeps the first entry at a place, so a later entry with the same place is not indexed.
  for (std::size_t i = 0; i < entries.size(); ++i) indexed.emplace(paths[i], &entries[i]);
  return indexed;
}

base::Result<bool> holdsRecordedFile(const SafeFolder& folder, const std::string& name,
                                     const workspaceSyncBackupEntry& recorded) {
  struct stat info {};
  if (::fstatat(folder.fd.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return base::Fail(base::PathError("lstat", childPath(folder.path, name), errno));
  }
  // A wrong kind, or permission bits other than the recorded ones, give false rather than a
  // failure; the caller decides what that means.
  if (!S_ISREG(info.st_mode) || (info.st_mode & 0777) != recorded.Mode) return false;
  auto data = TRY(readSafeFileIn(folder, name, kWorkspaceSyncCopyLimit));
  // A file that vanished before the read also gives false.
  return data && data->size() == recorded.Size && base::SHA256Hex(*data) == recorded.SHA256;
}

std::string backupDifferences(const std::vector<workspaceSyncBackupEntry>& recorded,
                              const std::vector<workspaceSyncBackupEntry>& found,
                              std::string_view backup) {
  // The quick path compares in order, Parent indexes included; only when it finds a difference are
  // the entries compared by place.
  if (recorded.size() == found.size() &&
      std::equal(recorded.begin(), recorded.end(), found.begin(), sameContent))
    return "";
  std::vector<std::string> differences;
  auto note = [&](const std::string& path, std::string_view what) {
    differences.push_back(base::Sprintf("%s%s %s", backup, path, what));
  };
  auto foundByPath = backupEntriesByPlace(found);
  auto recordedByPath = backupEntriesByPlace(recorded);
  // By place, only kind, size and digest count, so a changed Parent index alone names nothing
  // here.
  for (const auto& [path, entry] : recordedByPath) {
    auto there = foundByPath.find(path);
    if (there == foundByPath.end())
      note(path, "is missing");
    else if (!sameKindAndBytes(*entry, *there->second))
      note(path, "has changed");
  }
  for (const auto& [path, entry] : foundByPath)
    if (!recordedByPath.contains(path)) note(path, "was not backed up");
  // Recorded the same but placed differently: the order itself changed.
  if (differences.empty()) note("", "has changed");
  std::string text;
  for (std::size_t i = 0; i < differences.size() && i < kDifferencesNamed; ++i)
    text += (i == 0 ? "" : ", ") + differences[i];
  // With 11 differences, 8 are named, followed by " and 3 more".
  if (differences.size() > kDifferencesNamed)
    text += base::Sprintf(" and %d more", differences.size() - kDifferencesNamed);
  return text;
}

}  // namespace mcpserve
