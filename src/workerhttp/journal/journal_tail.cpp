#include "workerhttp/journal/journal_tail.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/sprintf.h"
#include "base/system/hash.h"
#include "base/system/os_error.h"
#include "fw/atomicio/posix_file.h"
#include "workerhttp/journal/journal_errors.h"
#include "workerhttp/journal/journal_file.h"
#include "workerhttp/journal/journal_state.h"
#include "workerhttp/journal/private_state_file.h"

namespace workerhttp {
namespace {

namespace json = base::json;

// A tail holds at most what a whole journal may, and is written whole far sooner.
constexpr std::size_t kMaxTailBytes = std::size_t{1} << 30;

// The first line: which journal file the changes apply to, and the schema of the
// members they are written in.
struct tailHeader {
  std::string JournalSHA256{};
  std::int64_t SchemaVersion = 0;
};

constexpr auto kTailHeaderJSON = json::Object<tailHeader>()
                                     .Field("journal_sha256", &tailHeader::JournalSHA256)
                                     .Field("schema_version", &tailHeader::SchemaVersion);

base::Result<tailHeader> readHeader(std::string_view line) {
  base::Result<nlohmann::json> parsed = json::Parse(line);
  if (!parsed) return base::Fail(ErrJournalInvalid);
  base::Result<tailHeader> header = kTailHeaderJSON.Decode(*parsed);
  if (!header || header->SchemaVersion != kJournalSchema) return base::Fail(ErrJournalInvalid);
  return header;
}

}  // namespace

std::string JournalTailPath(const std::string& journalPath) { return journalPath + ".changes"; }

base::Result<std::vector<std::string>> readJournalTail(const std::string& journalPath,
                                                       std::string_view journalBytes) {
  const std::string path = JournalTailPath(journalPath);
  base::Result<std::optional<std::string>> bytes =
      readPrivateStateFile(path, kMaxTailBytes, ErrJournalNotPrivate);
  if (!bytes) {
    if (base::Is(bytes.error(), ErrJournalNotPrivate)) return base::Fail(bytes.error());
    return base::Fail(base::Errorf("read Worker journal: %w", bytes.error()));
  }
  std::vector<std::string> lines;
  if (!*bytes) return lines;
  std::string_view text = **bytes;
  const std::size_t headerEnd = text.find('\n');
  if (headerEnd == std::string_view::npos) return base::Fail(ErrJournalInvalid);
  tailHeader header = TRY(readHeader(text.substr(0, headerEnd)));
  if (header.JournalSHA256 != base::SHA256Hex(journalBytes)) return lines;
  for (std::size_t at = headerEnd + 1; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;  // Torn: its save never returned.
    lines.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

base::Result<journalTail> journalTail::Begin(const std::string& journalPath,
                                             std::string_view journalSHA256) {
  const std::string path = JournalTailPath(journalPath);
  json::Writer writer;
  kTailHeaderJSON.Write(writer, tailHeader{.JournalSHA256 = std::string(journalSHA256),
                                           .SchemaVersion = kJournalSchema});
  std::string header = writer.Take() + "\n";
  TRY(writeJournalFile(path, {header}));
  // The folder is ours alone (0700) and the lock is held, so what was just renamed into
  // place is what opens; the look afterwards still refuses anything but that file.
  base::Result<base::UniqueFd> fd =
      base::OpenNoFollow(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  if (!fd) return base::Fail(base::Errorf("persist Worker journal: %w", fd.error()));
  struct stat info {};
  if (::fstat(fd->Get(), &info) != 0)
    return base::Fail(
        base::Errorf("persist Worker journal: %w", base::PathError("fstat", path, errno)));
  if (!S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) != header.size())
    return base::Fail(ErrJournalNotPrivate);
  return journalTail(path, std::move(*fd), header.size());
}

base::Error journalTail::Append(std::string_view line) {
  // Two writes rather than a copy of a line that may be megabytes: a crash between them
  // leaves a line without its newline, which a load leaves out as torn.
  base::Error err = atomicio::WriteAll(fd_.Get(), path_, line);
  if (!err) err = atomicio::WriteAll(fd_.Get(), path_, "\n");
  if (!err) err = atomicio::FullSync(fd_.Get(), path_);
  if (err) return base::Errorf("persist Worker journal: %w", err);
  size_ += line.size() + 1;
  ++changes_;
  return nullptr;
}

}  // namespace workerhttp
