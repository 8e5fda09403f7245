/*
 * Backs up paths before a workspace synchronisation writes into them, and puts them back when it
 * fails. Begin makes a private folder with mkdtemp and calls add for each path. add records
 * whether the path existed, whether it was a folder and its mode, then copies it with copyPath
 * into an indexed slot under that folder. restore walks the recorded entries backwards, removing
 * each path and copying its backup back, and the destructor deletes the backup folder. Every copy
 * goes through lookAtPath's opened folders and refuses links, so copyPath recurses one entry at a
 * time.
 */
#include "mcpserve/workspace_sync_backup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/environment.h"
#include "base/os_error.h"
#include "base/path.h"
#include "base/sprintf.h"
#include "mcpserve/remove_tree.h"
#include "mcpserve/safe_paths.h"
#include "mcpserve/safe_paths_internal.h"
#include "mcpserve/safe_write.h"

namespace mcpserve {
namespace {

namespace fs = std::filesystem;

// Files backed up are held whole in memory, one at a time.
constexpr std::size_t kBackupFileLimit = 128 << 20;

// Sets the permission bits of the entry itself, never of what a link names.
base::Error setMode(std::string_view path, mode_t mode) {
  LookedAtEntry looked = TRY(lookAtPath(path, CreateFolders::No));
  if (!looked.entry) return base::PathError("chmod", path, ENOENT);
  // Working from the parent folder's descriptor and the bare name keeps the change inside the
  // folder lookAtPath already checked, instead of resolving the full path again.
  if (::fchmodat(looked.entry->folder.fd.Get(), looked.entry->name.c_str(), mode,
                 AT_SYMLINK_NOFOLLOW) != 0)
    return base::PathError("chmod", looked.entry->path, errno);
  return nullptr;
}

base::Error makeFolder(const SafeEntry& entry) {
  // The folder is made owner-only and copyPath gives it its real bits afterwards. An entry already
  // there counts as made, so an existing folder at the destination is copied into.
  if (::mkdirat(entry.folder.fd.Get(), entry.name.c_str(), 0700) == 0 || errno == EEXIST)
    return nullptr;
  return base::PathError("mkdir", entry.path, errno);
}

// Stops at the first listing failure, sets ec and returns the names read so far, so callers must
// check ec before using the list. Sorting makes the copy order the same on every run.
std::vector<std::string> sortedNames(const std::string& folder, std::error_code& ec) {
  std::vector<std::string> names;
  for (fs::directory_iterator listing(folder, ec); !ec && listing != fs::directory_iterator();
       listing.increment(ec))
    names.push_back(listing->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The platform's temporary folder with its links resolved. It may lie behind one (macOS's
// /var is a link), and every copy into the backup refuses a link anywhere on its path.
base::Result<std::string> temporaryFolder() {
  std::string given = base::TemporaryDirectory();
  std::error_code ec;
  fs::path resolved = fs::canonical(given, ec);
  if (ec) return base::Fail(base::PathError("resolve temporary folder", given, ec.value()));
  return resolved.string();
}

}  // namespace

base::Error copyPath(std::string_view source, std::string_view destination) {
  LookedAtEntry from = TRY(lookAtPath(source, CreateFolders::No));
  if (!from.entry || from.kind == EntryKind::Absent)
    return base::PathError("lstat", source, ENOENT);
  // The destination's parent folders are made and checked before the source's kind is looked at.
  TRY(ensureSafeDirectory(base::DirPath(TRY(base::AbsolutePath(destination)))));
  TRY(validateSafeMutationTarget(destination));
  if (from.kind == EntryKind::Link)
    return base::Errorf("refusing to copy symlink during workspace transaction: %s", source);
  if (from.kind != EntryKind::Folder) {
    // A file is read whole, up to kBackupFileLimit (128 MiB). An empty optional from the reader is
    // reported as ENOENT.
    std::optional<std::string> data = TRY(readSafeFile(source, kBackupFileLimit));
    if (!data) return base::PathError("open", source, ENOENT);
    return safeWriteFile(destination, *data, from.mode);
  }
  LookedAtEntry to = TRY(lookAtPath(destination, CreateFolders::No));
  TRY(makeFolder(*to.entry));
  std::error_code ec;
  std::vector<std::string> names = sortedNames(from.entry->path, ec);
  if (ec) return base::PathError("read directory", from.entry->path, ec.value());
  for (const std::string& name : names)
    TRY(copyPath(base::JoinPath({from.entry->path, name}), base::JoinPath({to.entry->path, name})));
  // The source's bits go on only after every child is in place. The new folder is still 0700 while
  // the children are written, so a read-only source folder still receives its entries.
  return setMode(destination, from.mode);
}

base::Result<workspaceSyncTransaction> workspaceSyncTransaction::Begin(
    const std::vector<std::string>& paths) {
  // mkdtemp makes a new folder only for us (0700), never one that someone laid out
  // beforehand with their own content or links.
  std::string pattern = base::JoinPath({TRY(temporaryFolder()), "quorbel-mcp-sync-XXXXXX"});
  // mkdtemp replaces the trailing XXXXXX in pattern's own buffer, so pattern then names the
  // created folder.
  if (::mkdtemp(pattern.data()) == nullptr)
    return base::Fail(base::PathError("mkdtemp", pattern, errno));
  // The transaction owns the folder from here. If any add fails, returning its error destroys the
  // transaction, and its destructor removes the folder.
  workspaceSyncTransaction transaction(pattern);
  for (const std::string& path : paths) TRY(transaction.add(path));
  return transaction;
}

// Emptying other's root stops the moved-from destructor from removing the folder now owned here.
workspaceSyncTransaction::workspaceSyncTransaction(workspaceSyncTransaction&& other) noexcept
    : root_(std::exchange(other.root_, "")), entries_(std::move(other.entries_)) {}

workspaceSyncTransaction::~workspaceSyncTransaction() {
  // The backups are of no use once the call is over, whatever its outcome.
  if (!root_.empty()) (void)removeTree(root_);
}

base::Error workspaceSyncTransaction::add(std::string_view path) {
  std::string cleaned = TRY(base::AbsolutePath(path));
  // Duplicates are matched on the cleaned absolute path, so the same path given twice keeps only
  // its first snapshot.
  for (const workspaceSyncSnapshot& entry : entries_)
    if (entry.Path == cleaned) return nullptr;
  TRY(validateSafeMutationTarget(cleaned));
  LookedAtEntry looked = TRY(lookAtPath(cleaned, CreateFolders::No));
  // Backups are named by position: the first recorded path goes to <root>/0 and the second to
  // <root>/1. A skipped repeat takes no number.
  workspaceSyncSnapshot snapshot{cleaned, base::JoinPath({root_, std::to_string(entries_.size())}),
                                 looked.kind != EntryKind::Absent, looked.kind == EntryKind::Folder,
                                 looked.mode};
  // A path that was absent gets no backup, so restore only removes whatever appeared there.
  if (snapshot.Exists) TRY(copyPath(snapshot.Path, snapshot.Backup));
  entries_.push_back(std::move(snapshot));
  return nullptr;
}

base::Error workspaceSyncTransaction::restore() const {
  base::Error first;
  auto keep = [&first](base::Error err) {
    if (!first) first = std::move(err);
  };
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    if (base::Error err = removeTree(entry->Path)) {
      bool skip = !first;
      keep(err);
      if (skip) continue;
    }
    if (!entry->Exists) continue;
    // A failed copy skips the mode step for that entry, but the loop carries on with the rest.
    if (base::Error err = copyPath(entry->Backup, entry->Path)) {
      keep(err);
      continue;
    }
    // The mode recorded at backup time is applied again over the restored copy.
    if (base::Error err = setMode(entry->Path, entry->Mode)) keep(err);
  }
  return first;
}

}  // namespace mcpserve
