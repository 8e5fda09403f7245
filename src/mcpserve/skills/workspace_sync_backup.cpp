#include "mcpserve/skills/workspace_sync_backup.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/concurrency/context.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/sprintf.h"
#include "base/system/environment.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "mcpserve/files/remove_tree.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/files/safe_paths_internal.h"
#include "mcpserve/files/safe_write.h"
#include "mcpserve/skills/workspace_sync_copy.h"

namespace mcpserve {
namespace {

namespace fs = std::filesystem;

// A record names a dozen paths.
constexpr std::size_t kBackupRecordLimit = 1 << 20;
constexpr std::string_view kBackupPrefix = "quorbel-mcp-sync-";

constexpr auto kSnapshotJSON = base::json::Object<workspaceSyncSnapshot>()
                                   .Field("path", &workspaceSyncSnapshot::Path)
                                   .Field("backup", &workspaceSyncSnapshot::Backup)
                                   .Field("exists", &workspaceSyncSnapshot::Exists)
                                   .Field("dir", &workspaceSyncSnapshot::Dir)
                                   .Field("mode", &workspaceSyncSnapshot::Mode);

// What the record file holds.
struct backupRecord {
  std::string Backup;
  bool MayHaveChanged = false;
  std::vector<workspaceSyncSnapshot> Entries;
};

constexpr auto kRecordJSON = base::json::Object<backupRecord>()
                                 .Field("backup", &backupRecord::Backup)
                                 .Field("may_have_changed", &backupRecord::MayHaveChanged)
                                 .Field("entries", &backupRecord::Entries);

// Sets the permission bits of the entry itself, never of what a link names.
base::Error setMode(std::string_view path, mode_t mode) {
  LookedAtEntry looked = TRY(lookAtPath(path, CreateFolders::No));
  if (!looked.entry) return base::PathError("chmod", path, ENOENT);
  if (::fchmodat(looked.entry->folder.fd.Get(), looked.entry->name.c_str(), mode,
                 AT_SYMLINK_NOFOLLOW) != 0)
    return base::PathError("chmod", looked.entry->path, errno);
  return nullptr;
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

// The paths in the order and form Begin backs them up.
base::Result<std::vector<std::string>> backupPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> cleaned;
  for (const std::string& path : paths) {
    std::string absolute = TRY(base::AbsolutePath(path));
    if (std::find(cleaned.begin(), cleaned.end(), absolute) == cleaned.end())
      cleaned.push_back(std::move(absolute));
  }
  return cleaned;
}

// Whether a record names a backup folder that Begin could have made, and, once the work
// directory may have changed, exactly the backups of `paths`: a record that names
// anything else is never acted on.
base::Result<bool> recordFits(const backupRecord& record, const std::vector<std::string>& paths) {
  if (base::DirPath(record.Backup) != TRY(temporaryFolder()) ||
      !base::BasePath(record.Backup).starts_with(kBackupPrefix))
    return false;
  if (!record.MayHaveChanged) return true;
  std::vector<std::string> wanted = TRY(backupPaths(paths));
  if (record.Entries.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i)
    if (record.Entries[i].Path != wanted[i] ||
        record.Entries[i].Backup != base::JoinPath({record.Backup, std::to_string(i)}))
      return false;
  return true;
}

base::Result<backupRecord> decodeRecord(const std::string& data) {
  return kRecordJSON.Decode(TRY(base::json::Parse(data)));
}

base::Result<backupRecord> readRecord(const std::string& path, const std::string& data) {
  auto record = decodeRecord(data);
  if (!record) return base::Fail(base::Errorf("read backup record %s: %w", path, record.error()));
  return record;
}

base::Error removeFile(const std::string& path) {
  LookedAtEntry looked = TRY(lookAtPath(path, CreateFolders::No));
  if (looked.kind == EntryKind::Absent) return nullptr;
  if (::unlinkat(looked.entry->folder.fd.Get(), looked.entry->name.c_str(), 0) != 0 &&
      errno != ENOENT)
    return base::PathError("remove", path, errno);
  return nullptr;
}

// "<backup> (of <path>)" for each path that existed and whose backup is not there as it
// was taken, joined by ", "; "" when every backup is there.
base::Result<std::string> missingBackups(const std::vector<workspaceSyncSnapshot>& entries) {
  std::string missing;
  for (const workspaceSyncSnapshot& entry : entries) {
    if (!entry.Exists) continue;
    LookedAtEntry looked = TRY(lookAtPath(entry.Backup, CreateFolders::No));
    if (looked.kind != (entry.Dir ? EntryKind::Folder : EntryKind::Regular))
      missing +=
          base::Sprintf("%s%s (of %s)", missing.empty() ? "" : ", ", entry.Backup, entry.Path);
  }
  return missing;
}

}  // namespace

const base::Error ErrWorkspaceSyncBackupsMissing =
    base::Sentinel("backups to restore are missing, nothing was restored");

void workspaceSyncSnapshot::WriteJSON(base::json::Writer& writer) const {
  kSnapshotJSON.Write(writer, *this);
}

base::Result<workspaceSyncSnapshot> workspaceSyncSnapshot::FromJSON(const nlohmann::json& value) {
  return kSnapshotJSON.Decode(value);
}

base::Result<workspaceSyncTransaction> workspaceSyncTransaction::Begin(
    const base::Context& ctx, const std::vector<std::string>& paths, std::string recordPath) {
  // mkdtemp makes a new folder only for us (0700), never one that someone laid out
  // beforehand with their own content or links.
  std::string pattern =
      base::JoinPath({TRY(temporaryFolder()), std::string(kBackupPrefix) + "XXXXXX"});
  if (::mkdtemp(pattern.data()) == nullptr)
    return base::Fail(base::PathError("mkdtemp", pattern, errno));
  workspaceSyncTransaction transaction(pattern, std::move(recordPath));
  // Recorded before the first copy, so that a kill while copying leaves a folder that the
  // next call knows to remove.
  if (base::Error err = transaction.writeRecord()) {
    (void)removeTree(transaction.root_);  // The record's failure is the one to report.
    transaction.root_.clear();
    return base::Fail(err);
  }
  for (const std::string& path : paths) TRY(transaction.add(ctx, path));
  transaction.mayHaveChanged_ = true;
  TRY(transaction.writeRecord());
  return transaction;
}

base::Result<std::optional<workspaceSyncTransaction>> workspaceSyncTransaction::Recover(
    const std::vector<std::string>& paths, std::string recordPath) {
  std::optional<std::string> data = TRY(readSafeFile(recordPath, kBackupRecordLimit));
  if (!data) return std::optional<workspaceSyncTransaction>();
  backupRecord record = TRY(readRecord(recordPath, *data));
  if (!TRY(recordFits(record, paths)))
    return base::Fail(
        base::Errorf("backup record %s names other backups than this "
                     "workspace's synchronization takes",
                     recordPath));
  workspaceSyncTransaction transaction(record.Backup, std::move(recordPath));
  transaction.mayHaveChanged_ = record.MayHaveChanged;
  if (record.MayHaveChanged) transaction.entries_ = std::move(record.Entries);
  return std::optional<workspaceSyncTransaction>(std::move(transaction));
}

workspaceSyncTransaction::workspaceSyncTransaction(workspaceSyncTransaction&& other) noexcept
    : root_(std::exchange(other.root_, "")),
      recordPath_(std::move(other.recordPath_)),
      mayHaveChanged_(other.mayHaveChanged_),
      entries_(std::move(other.entries_)) {}

workspaceSyncTransaction::~workspaceSyncTransaction() {
  // The backups are of no use once the call is over, whatever its outcome.
  (void)discard();
}

base::Error workspaceSyncTransaction::writeRecord() const {
  backupRecord record{root_, mayHaveChanged_, entries_};
  return safeWriteFile(recordPath_, base::json::Indent(kRecordJSON.Encode(record)), 0600);
}

base::Error workspaceSyncTransaction::discard() {
  if (root_.empty()) return nullptr;
  // The record first stops naming anything to restore, so that a kill while the backups
  // are removed leaves them to be removed by the next call, never to be put back over a
  // finished synchronisation. Where the record cannot be rewritten it goes at once.
  mayHaveChanged_ = false;
  if (base::Error err = writeRecord()) TRY(removeFile(recordPath_));
  TRY(removeTree(root_));
  root_.clear();
  return removeFile(recordPath_);
}

base::Error workspaceSyncTransaction::add(const base::Context& ctx, std::string_view path) {
  std::string cleaned = TRY(base::AbsolutePath(path));
  for (const workspaceSyncSnapshot& entry : entries_)
    if (entry.Path == cleaned) return nullptr;
  TRY(validateSafeMutationTarget(cleaned));
  LookedAtEntry looked = TRY(lookAtPath(cleaned, CreateFolders::No));
  workspaceSyncSnapshot snapshot{cleaned, base::JoinPath({root_, std::to_string(entries_.size())}),
                                 looked.kind != EntryKind::Absent, looked.kind == EntryKind::Folder,
                                 looked.mode};
  if (snapshot.Exists) TRY(copyPath(ctx, snapshot.Path, snapshot.Backup));
  entries_.push_back(std::move(snapshot));
  return nullptr;
}

base::Error workspaceSyncTransaction::restore() const {
  // Each path is removed before its backup is copied back: without the backup that would
  // only destroy what is there.
  std::string missing = TRY(missingBackups(entries_));
  if (!missing.empty()) return base::WithDetail(ErrWorkspaceSyncBackupsMissing, missing);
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
    if (base::Error err = copyPath(base::Context::Background(), entry->Backup, entry->Path)) {
      keep(err);
      continue;
    }
    if (base::Error err = setMode(entry->Path, entry->Mode)) keep(err);
  }
  return first;
}

base::Error workspaceSyncTransaction::setAside(const std::string& asidePath) {
  std::string record = TRY(base::AbsolutePath(recordPath_));
  std::string aside = TRY(base::AbsolutePath(asidePath));
  auto from = TRY(openSafeFolder(base::DirPath(record), CreateFolders::No));
  auto to = TRY(openSafeFolder(base::DirPath(aside), CreateFolders::Yes));
  if (!from) return base::PathError("rename", record, ENOENT);
  if (::renameat(from->fd.Get(), base::BasePath(record).c_str(), to->fd.Get(),
                 base::BasePath(aside).c_str()) != 0)
    return base::PathError("rename", record + " " + aside, errno);
  root_.clear();
  return nullptr;
}

}  // namespace mcpserve
