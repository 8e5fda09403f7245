#include "mcpserve/skills/workspace_sync_backup.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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
#include "mcpserve/files/folder_walk.h"
#include "mcpserve/files/remove_tree.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/files/safe_paths_internal.h"
#include "mcpserve/files/safe_write.h"
#include "mcpserve/skills/file_name_codec.h"
#include "mcpserve/skills/workspace_sync_leftovers.h"
#include "mcpserve/skills/workspace_sync_undo.h"

namespace mcpserve {
namespace {

namespace fs = std::filesystem;

// A record names a dozen paths and every entry backed up below them.
constexpr std::size_t kBackupRecordLimit = 8 << 20;
constexpr std::string_view kBackupPrefix = "quorbel-mcp-sync-";
// Records set aside beside one another before setting one more aside is refused.
constexpr int kAsideNamesTried = 10000;

constexpr auto kSnapshotJSON = base::json::Object<workspaceSyncSnapshot>()
                                   .Field("path", &workspaceSyncSnapshot::Path, FileNameCodec{})
                                   .Field("backup", &workspaceSyncSnapshot::Backup, FileNameCodec{})
                                   .Field("exists", &workspaceSyncSnapshot::Exists)
                                   .Field("dir", &workspaceSyncSnapshot::Dir)
                                   .Field("mode", &workspaceSyncSnapshot::Mode)
                                   .OmitEmpty("contents", &workspaceSyncSnapshot::Contents);

// What the record file holds.
struct backupRecord {
  std::string Backup;
  bool MayHaveChanged = false;
  std::vector<workspaceSyncSnapshot> Entries;
  bool ChangesListed = false;
};

constexpr auto kRecordJSON = base::json::Object<backupRecord>()
                                 .Field("backup", &backupRecord::Backup, FileNameCodec{})
                                 .Field("may_have_changed", &backupRecord::MayHaveChanged)
                                 .Field("entries", &backupRecord::Entries)
                                 .OmitEmpty("changes_listed", &backupRecord::ChangesListed);

// The list of the synchronisation's changes, in the backup folder.
constexpr std::string_view kChangeListName = "changes";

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

// A backup folder made inside a path it backs up would be copied into itself, one level
// deeper each time, until the disk, the memory or the call's time runs out. Folders are
// compared by identity, not by path: `temporary` (links resolved) is refused when it, or a
// folder above it, is one of the paths (followed through their links).
base::Error refuseTemporaryFolderInside(const std::string& temporary,
                                        const std::vector<std::string>& paths) {
  std::vector<FolderIdentity> above = TRY(identitiesUpFrom(temporary));
  for (const std::string& path : TRY(backupPaths(paths))) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // Nothing can lie inside it.
      return base::PathError("stat", path, errno);
    }
    if (std::find(above.begin(), above.end(), FolderIdentity{info.st_dev, info.st_ino}) ==
        above.end())
      continue;
    return base::Errorf(
        "the temporary folder %s lies inside %s, which the synchronization backs up; set "
        "TMPDIR to a folder outside it",
        temporary, path);
  }
  return nullptr;
}

base::Error unverified(std::string_view detail) {
  return base::WithDetail(ErrWorkspaceSyncBackupsUnverified, detail);
}

// Whether a record names a backup folder that Begin could have made (in this temporary
// folder or, made by a run with another one, elsewhere), and, once the work directory may
// have changed, exactly the backups of `paths`, none of them holding the backup folder: a
// record that names anything else is never acted on.
base::Result<bool> recordFits(const backupRecord& record, const std::vector<std::string>& paths) {
  if (record.Backup.empty() || record.Backup.front() != '/' ||
      base::CleanPath(record.Backup) != record.Backup ||
      !base::BasePath(record.Backup).starts_with(kBackupPrefix))
    return false;
  if (!record.MayHaveChanged) return true;
  std::vector<std::string> wanted = TRY(backupPaths(paths));
  // Putting such a path back would first remove the backups themselves.
  for (const std::string& path : wanted)
    if (isAtOrBelow(record.Backup, path)) return false;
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
  if (!record)
    return base::Fail(unverified(base::Sprintf("read backup record %s: %v", path, record.error())));
  return record;
}

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// What keeps the backup folder `root` from being the private folder Begin made: "" when
// it is a folder of this user's that no one else may enter or change.
base::Result<std::string> backupFolderProblem(const std::string& root) {
  auto folder = TRY(openSafeFolder(base::DirPath(root), CreateFolders::No));
  struct stat info {};
  if (!folder ||
      ::fstatat(folder->fd.Get(), base::BasePath(root).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (!folder || errno == ENOENT) return base::Sprintf("%s is missing", root);
    return base::Fail(base::PathError("lstat", root, errno));
  }
  if (S_ISLNK(info.st_mode)) return base::Sprintf("%s is a symbolic link", root);
  if (!S_ISDIR(info.st_mode)) return base::Sprintf("%s is not a folder", root);
  if (info.st_uid != ::geteuid())
    return base::Sprintf("%s belongs to another user (uid %d)", root, info.st_uid);
  if ((info.st_mode & 077) != 0)
    return base::Sprintf("%s is open to other users (mode %s)", root, octal(info.st_mode & 07777));
  return std::string();
}

// The `attempt`th name for a record set aside as `name`: the name itself first, then
// "-2", "-3", ... before its extension ("x.unrestored-2.json").
std::string asideName(const std::string& name, int attempt) {
  if (attempt == 1) return name;
  std::size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  return name.substr(0, dot) + "-" + std::to_string(attempt) + name.substr(dot);
}

base::Error removeFile(const std::string& path) {
  LookedAtEntry looked = TRY(lookAtPath(path, CreateFolders::No));
  if (looked.kind == EntryKind::Absent) return nullptr;
  if (::unlinkat(looked.entry->folder.fd.Get(), looked.entry->name.c_str(), 0) != 0 &&
      errno != ENOENT)
    return base::PathError("remove", path, errno);
  return nullptr;
}

// What keeps one path's backup from being put back: "" when it holds what was recorded.
std::string backupProblem(const workspaceSyncSnapshot& entry) {
  if (entry.Contents.empty())
    return base::Sprintf("%s (backup of %s) was recorded without the digests to check it by",
                         entry.Backup, entry.Path);
  auto found = listBackup(entry.Backup);
  if (!found)
    return base::Sprintf("%s (backup of %s) cannot be read: %v", entry.Backup, entry.Path,
                         found.error());
  std::string differences = backupDifferences(entry.Contents, *found, entry.Backup);
  if (differences.empty()) return "";
  return base::Sprintf("%s (backup of %s)", differences, entry.Path);
}

// What keeps the backups from being put back, joined by ", "; "" when the backup folder is
// ours and every backup of a path that existed holds what was recorded.
base::Result<std::string> unverifiedBackups(const std::string& root,
                                            const std::vector<workspaceSyncSnapshot>& entries) {
  std::string problems = TRY(backupFolderProblem(root));
  if (!problems.empty()) return problems;
  for (const workspaceSyncSnapshot& entry : entries) {
    if (!entry.Exists) continue;
    std::string problem = backupProblem(entry);
    if (!problem.empty()) problems += (problems.empty() ? "" : ", ") + problem;
  }
  return problems;
}

}  // namespace

const base::Error ErrWorkspaceSyncBackupsUnverified =
    base::Sentinel("backups to restore cannot be verified, nothing was restored");
const base::Error ErrWorkspaceSyncNotRestored =
    base::Sentinel("not every backed-up path could be put back");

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
  std::string temporary = TRY(temporaryFolder());
  TRY(refuseTemporaryFolderInside(temporary, paths));
  std::string pattern = base::JoinPath({temporary, std::string(kBackupPrefix) + "XXXXXX"});
  if (::mkdtemp(pattern.data()) == nullptr)
    return base::Fail(base::PathError("mkdtemp", pattern, errno));
  workspaceSyncTransaction transaction(ctx, pattern, std::move(recordPath));
  if (std::string problem = TRY(backupFolderProblem(pattern)); !problem.empty())
    return base::Fail(base::Errorf("backup folder %s", problem));
  // Recorded before the first copy, so that a kill while copying leaves a folder that the
  // next call knows to remove.
  if (base::Error err = transaction.writeRecord()) {
    (void)removeTree(transaction.root_);  // The record's failure is the one to report.
    transaction.root_.clear();
    return base::Fail(err);
  }
  for (const std::string& path : paths) TRY(transaction.add(ctx, path));
  TRY(transaction.listChanges());
  transaction.mayHaveChanged_ = true;
  TRY(transaction.writeRecord());
  return transaction;
}

base::Result<std::optional<workspaceSyncTransaction>> workspaceSyncTransaction::Recover(
    const base::Context& ctx, const std::vector<std::string>& paths, std::string recordPath) {
  std::optional<std::string> data = TRY(readSafeFile(recordPath, kBackupRecordLimit));
  if (!data) return std::optional<workspaceSyncTransaction>();
  backupRecord record = TRY(readRecord(recordPath, *data));
  if (!TRY(recordFits(record, paths)))
    return base::Fail(
        unverified(base::Sprintf("backup record %s names other backups than this "
                                 "workspace's synchronization takes",
                                 recordPath)));
  workspaceSyncTransaction transaction(ctx, record.Backup, std::move(recordPath));
  transaction.mayHaveChanged_ = record.MayHaveChanged;
  transaction.changesListed_ = record.ChangesListed;
  if (record.MayHaveChanged) transaction.entries_ = std::move(record.Entries);
  return std::optional<workspaceSyncTransaction>(std::move(transaction));
}

workspaceSyncTransaction::workspaceSyncTransaction(workspaceSyncTransaction&& other) noexcept
    : ctx_(other.ctx_),
      root_(std::exchange(other.root_, "")),
      recordPath_(std::move(other.recordPath_)),
      mayHaveChanged_(other.mayHaveChanged_),
      changesListed_(other.changesListed_),
      entries_(std::move(other.entries_)),
      changes_(std::move(other.changes_)) {}

workspaceSyncTransaction::~workspaceSyncTransaction() {
  // The backups are of no use once the call is over, whatever its outcome.
  (void)discard();
}

base::Error workspaceSyncTransaction::writeRecord() const {
  backupRecord record{root_, mayHaveChanged_, entries_, changesListed_};
  std::string data = base::json::Indent(kRecordJSON.Encode(record));
  // Never written larger than Recover reads, or a killed call would block the next one.
  if (data.size() > kBackupRecordLimit)
    return base::Errorf("backup record %s would be over %d bytes: too many entries to back up",
                        recordPath_, kBackupRecordLimit);
  return safeWriteFile(recordPath_, data, 0600);
}

base::Error workspaceSyncTransaction::discard() {
  if (root_.empty()) return nullptr;
  // The record first stops naming anything to restore, so that a kill while the backups
  // are removed leaves them to be removed by the next call, never to be put back over a
  // finished synchronisation. Where the record cannot be rewritten it goes at once, and
  // the removal, named by nothing else, is not cut short.
  bool named = true;
  if (mayHaveChanged_) {
    mayHaveChanged_ = false;
    if (base::Error err = writeRecord()) {
      TRY(removeFile(recordPath_));
      named = false;
    }
  }
  std::string root = std::exchange(root_, "");
  // What stands there now in place of the folder we made (someone else's folder, a link)
  // is not ours to remove.
  if (TRY(backupFolderProblem(root)).empty()) {
    base::Error err = removeTree(root, named ? ctx_ : base::Context::Background());
    // Cut short by the call's end: the record names what is left, for later.
    if (err && named && ctx_.Err()) return setAsideLeftoverWorkspaceSyncBackups(recordPath_);
    TRY(err);
  }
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
  if (snapshot.Exists) snapshot.Contents = TRY(backUpPath(ctx, snapshot.Path, snapshot.Backup));
  entries_.push_back(std::move(snapshot));
  return nullptr;
}

base::Error workspaceSyncTransaction::listChanges() {
  auto folder = TRY(openSafeFolder(root_, CreateFolders::No));
  if (!folder) return base::PathError("open", root_, ENOENT);
  changes_.emplace(TRY(workspaceSyncWriteList::Create(*folder, std::string(kChangeListName))));
  changesListed_ = true;
  return nullptr;
}

base::Result<std::optional<std::vector<workspaceSyncWrite>>> workspaceSyncTransaction::readChanges()
    const {
  if (!changesListed_) return std::optional<std::vector<workspaceSyncWrite>>();
  auto changes = readWorkspaceSyncWrites(base::JoinPath({root_, std::string(kChangeListName)}));
  if (!changes)
    return base::Fail(
        unverified(base::Sprintf("the list of changes cannot be read: %v", changes.error())));
  return std::optional<std::vector<workspaceSyncWrite>>(std::move(*changes));
}

base::Result<workspaceSyncRestored> workspaceSyncTransaction::restore(
    const workspaceSyncFolderPutBack& putBack) const {
  // Nothing is put back from a backup that is not what was backed up: that would destroy
  // the user's files or put someone else's in their place.
  std::string problems = TRY(unverifiedBackups(root_, entries_));
  if (!problems.empty()) return base::Fail(unverified(problems));
  std::optional<std::vector<workspaceSyncWrite>> changes = TRY(readChanges());
  // One path that cannot be put back keeps none of the others from it.
  workspaceSyncRestored restored;
  std::string notRestored;
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    workspaceSyncUndone undone =
        undoWorkspaceSyncChanges(*entry, changes ? &*changes : nullptr, putBack);
    restored.Left.insert(restored.Left.end(), undone.Left.begin(), undone.Left.end());
    for (const std::string& failure : undone.NotUndone)
      notRestored += (notRestored.empty() ? "" : "; ") + failure;
  }
  if (!notRestored.empty())
    restored.NotRestored = base::WithDetail(ErrWorkspaceSyncNotRestored, notRestored);
  return restored;
}

base::Result<std::string> setAsideWorkspaceSyncRecord(const std::string& recordPath,
                                                      const std::string& asidePath) {
  std::string record = TRY(base::AbsolutePath(recordPath));
  std::string aside = TRY(base::AbsolutePath(asidePath));
  auto from = TRY(openSafeFolder(base::DirPath(record), CreateFolders::No));
  auto to = TRY(openSafeFolder(base::DirPath(aside), CreateFolders::Yes));
  if (!from) return base::Fail(base::PathError("rename", record, ENOENT));
  // A link never replaces a name that is taken: a record set aside before names backups
  // that may hold the user's only copies, so each one keeps its own name.
  for (int attempt = 1; attempt <= kAsideNamesTried; ++attempt) {
    std::string name = asideName(base::BasePath(aside), attempt);
    if (::linkat(from->fd.Get(), base::BasePath(record).c_str(), to->fd.Get(), name.c_str(), 0) !=
        0) {
      if (errno == EEXIST) continue;
      return base::Fail(base::PathError("link", record + " " + childPath(to->path, name), errno));
    }
    if (::unlinkat(from->fd.Get(), base::BasePath(record).c_str(), 0) != 0 && errno != ENOENT)
      return base::Fail(base::PathError("remove", record, errno));
    return childPath(to->path, name);
  }
  return base::Fail(base::Errorf("set aside %s: %d records are set aside already beside %s", record,
                                 kAsideNamesTried, aside));
}

}  // namespace mcpserve
