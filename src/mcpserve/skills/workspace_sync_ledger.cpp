#include "mcpserve/skills/workspace_sync_ledger.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "mcpserve/files/safe_write.h"
#include "mcpserve/skills/workspace_sync_contents.h"

namespace mcpserve {
namespace {

struct ledgerRecord {
  std::vector<workspaceSyncWrite> Written;
};

constexpr auto kLedgerJSON =
    base::json::Object<ledgerRecord>().Field("written", &ledgerRecord::Written);

// What an entry of the ledger costs at most besides its compact form: the indentation of
// its braces and of each of its members.
constexpr std::size_t kEntryOverhead = 96;
// What Save writes at most: its entries' bound, and the object around them.
constexpr std::size_t kLedgerReadLimit = kWorkspaceSyncWritesLimit + 4096;

// `entries` without repeats (the last of each kept) and, oldest first, without what makes
// it outgrow the limit.
std::vector<workspaceSyncWrite> boundedWithoutRepeats(std::vector<workspaceSyncWrite> entries) {
  std::set<std::string> seen;
  std::vector<workspaceSyncWrite> kept;
  std::size_t size = 0;
  base::json::Writer writer;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    entry->WriteJSON(writer);
    std::string encoded = writer.Take();
    if (!seen.insert(encoded).second) continue;
    size += encoded.size() + kEntryOverhead;
    if (size > kWorkspaceSyncWritesLimit) break;
    kept.push_back(std::move(*entry));
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

}  // namespace

workspaceSyncLedger workspaceSyncLedger::Load(std::string path) {
  workspaceSyncLedger ledger(std::move(path));
  auto data = readSafeFile(ledger.path_, kLedgerReadLimit);
  if (!data || !*data) return ledger;
  auto parsed = base::json::Parse(**data);
  if (!parsed) return ledger;
  auto record = kLedgerJSON.Decode(*parsed);
  if (record) ledger.written_ = std::move(record->Written);
  return ledger;
}

bool workspaceSyncLedger::wroteFile(const std::string& path,
                                    const workspaceSyncBackupEntry& found) const {
  return std::any_of(written_.begin(), written_.end(), [&](const workspaceSyncWrite& entry) {
    return entry.Kind == "file" && entry.Path == path && entry.Size == found.Size &&
           entry.SHA256 == found.SHA256 && (entry.Mode & 0777) == found.Mode;
  });
}

bool workspaceSyncLedger::madeFolder(const std::string& path, const MadeFolder& found) const {
  return std::any_of(written_.begin(), written_.end(), [&](const workspaceSyncWrite& entry) {
    return entry.identifiesFolder() && entry.Path == path &&
           isMadeFolder(entry.madeFolder(), found);
  });
}

base::Error workspaceSyncLedger::Save(const std::vector<workspaceSyncWrite>& listed) const {
  // What was replaced stays named too: a kill before the backups go has it put back.
  std::vector<workspaceSyncWrite> entries = written_;
  for (const workspaceSyncWrite& change : listed)
    if (change.Kind == "file" || change.identifiesFolder()) entries.push_back(change);
  return write(std::move(entries));
}

base::Error workspaceSyncLedger::NotePutBackFolder(const std::string& path,
                                                   const MadeFolder& made) {
  std::vector<workspaceSyncWrite> entries = written_;
  entries.push_back(workspaceSyncWrite::identifiedFolder(path, made));
  TRY(write(entries));
  written_ = std::move(entries);
  return nullptr;
}

base::Error workspaceSyncLedger::write(std::vector<workspaceSyncWrite> entries) const {
  ledgerRecord record{boundedWithoutRepeats(std::move(entries))};
  return safeWriteFile(path_, base::json::Indent(kLedgerJSON.Encode(record)), 0600);
}

}  // namespace mcpserve
