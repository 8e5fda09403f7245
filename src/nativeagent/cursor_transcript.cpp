/*
 * Reads a Cursor transcript, which holds one JSON record per line, and finds the assistant text
 * that answers a given prompt. A path is made absolute and cleaned, and it must lie under the root
 * and end in .jsonl. The file is then opened without following a link and read whole within a size
 * cap. transcriptReplies splits it into groups, each a user line followed by the assistant texts
 * after it, with a leading group for text before any user line. cursorTranscriptOutput takes the
 * last group's reply, and cursorTurnReply searches back from a given user-line index for the
 * prompt.
 */
#include "nativeagent/cursor_transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/system/fd.h"
#include "base/system/path.h"
#include "base/text/strings.h"

namespace nativeagent {
namespace {

// 16 << 20 is 16 MiB. A file past this size is refused both by its size before reading and by the
// running total while reading, since the file may grow in between.
constexpr off_t kMaxTranscriptBytes = 16 << 20;
// 4 << 20 is 4 MiB; a single longer line makes the whole transcript refused rather than that line
// skipped.
constexpr std::size_t kMaxLineBytes = 4 << 20;

// The text items of one transcript line, or none when it is not a record.
struct transcriptLine {
  std::string role;
  std::vector<std::string> texts;
};

// A line that is not JSON, or whose role, message, content or items have the wrong type, gives
// nullopt, and the caller skips it. Absent or null parts still give a record with whatever was
// found, such as a role and no text.
std::optional<transcriptLine> decodeLine(std::string_view line) {
  base::Result<nlohmann::json> value = base::json::Parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  transcriptLine decoded;
  if (auto role = value->find("role"); role != value->end()) {
    if (!role->is_string()) return std::nullopt;
    decoded.role = role->get<std::string>();
  }
  auto message = value->find("message");
  if (message == value->end() || message->is_null()) return decoded;
  if (!message->is_object()) return std::nullopt;
  auto content = message->find("content");
  if (content == message->end() || content->is_null()) return decoded;
  if (!content->is_array()) return std::nullopt;
  for (const nlohmann::json& item : *content) {
    if (!item.is_object()) return std::nullopt;
    auto type = item.find("type");
    auto text = item.find("text");
    bool typeOK = type == item.end() || type->is_string() || type->is_null();
    bool textOK = text == item.end() || text->is_string() || text->is_null();
    if (!typeOK || !textOK) return std::nullopt;
    // Only items typed "text" with a string text count; other item types and null texts are passed
    // over without refusing the line.
    if (type == item.end() || !type->is_string() || *type != "text") continue;
    if (text == item.end() || !text->is_string()) continue;
    std::string_view trimmed = base::TrimSpace(text->get_ref<const std::string&>());
    if (!trimmed.empty()) decoded.texts.emplace_back(trimmed);
  }
  return decoded;
}

// The whole file, read without following a link; nullopt unless it is a regular
// file of at most 16 MiB.
std::optional<std::string> readTranscript(const std::string& path) {
  base::Result<base::UniqueFd> file = base::OpenNoFollow(path, O_RDONLY);
  if (!file) return std::nullopt;
  // fstat on the open descriptor checks the file actually being read, not whatever the path names
  // at that moment.
  struct stat info {};
  if (::fstat(file->Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size > kMaxTranscriptBytes)
    return std::nullopt;
  std::string content;
  char buffer[64 * 1024];
  while (true) {
    ssize_t got = ::read(file->Get(), buffer, sizeof(buffer));
    // An interrupted read is retried; any other read error gives up on the file.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > static_cast<std::size_t>(kMaxTranscriptBytes)) return std::nullopt;
  }
}

// A user line's text and the assistant texts that follow it.
struct replyTexts {
  std::string user;
  std::vector<std::string> assistant;
};

std::string joinedLines(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) {
    // Texts are joined with single newlines and no trailing newline: {"a","b"} gives "a\nb", and
    // an empty list gives "".
    if (!joined.empty()) joined += '\n';
    joined += text;
  }
  return joined;
}

// The replies of a transcript that may be read: std::nullopt for a blank or refused
// path or a file that cannot be read whole; an empty first entry alone for a file
// that is not there yet.
std::optional<std::vector<replyTexts>> transcriptReplies(std::string_view path,
                                                         const cursorTranscriptRoot& root) {
  std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return std::nullopt;
  std::error_code ec;
  std::string absolute =
      base::CleanPath(std::filesystem::absolute(std::filesystem::path(trimmed), ec).string());
  if (ec || !cursorTranscriptPathAllowed(absolute, root)) return std::nullopt;
  // Entry zero collects assistant text that comes before the first user line, so replies.back()
  // always exists.
  std::vector<replyTexts> replies(1);
  struct stat info {};
  // A missing file is not an error: it yields just the empty entry, so a caller waiting for the
  // transcript sees no reply yet. Other lstat failures fall through to readTranscript.
  if (::lstat(absolute.c_str(), &info) != 0 && errno == ENOENT) return replies;
  std::optional<std::string> content = readTranscript(absolute);
  if (!content) return std::nullopt;
  std::string_view rest = *content;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline is still read, and a trailing newline leaves no empty line
    // behind.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.size() > kMaxLineBytes) return std::nullopt;
    std::optional<transcriptLine> record = decodeLine(line);
    if (!record) continue;
    // A user line starts a new entry holding its joined text. Assistant texts are added to the
    // newest entry, and lines of other roles are ignored.
    if (record->role == "user")
      replies.push_back({.user = joinedLines(record->texts), .assistant = {}});
    if (record->role == "assistant")
      replies.back().assistant.insert(replies.back().assistant.end(), record->texts.begin(),
                                      record->texts.end());
  }
  return replies;
}

}  // namespace

base::Result<std::string> defaultCursorTranscriptRoot() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME is an error, so no root is ever built relative to the working
  // directory.
  if (home == nullptr || *home == '\0') return base::Fail(base::New("$HOME is not defined"));
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(home), ec);
  if (ec) return base::Fail(base::New(ec.message()));
  return base::JoinPath({absolute.string(), ".cursor", "projects"});
}

bool cursorTranscriptPathAllowed(const std::string& path, const cursorTranscriptRoot& root) {
  base::Result<std::string> folder = root();
  if (!folder) return false;
  std::string relative = std::filesystem::path(base::CleanPath(path))
                             .lexically_relative(base::CleanPath(*folder))
                             .string();
  // "." (the root itself) and results that begin with ".." lie outside the root. This check is
  // purely lexical and does not resolve links.
  if (relative.empty() || relative == "." || relative == ".." || relative.starts_with("../"))
    return false;
  std::string name = base::BasePath(path);
  std::size_t dot = name.rfind('.');
  // Only the last extension counts: "a.jsonl" passes, while "a.jsonl.bak" and "jsonl" do not.
  return dot != std::string::npos && name.substr(dot) == ".jsonl";
}

std::string cursorTranscriptOutput(std::string_view path, const cursorTranscriptRoot& root) {
  std::optional<std::vector<replyTexts>> replies = transcriptReplies(path, root);
  // A refused or unreadable path gives empty output, and so does a missing file, through its empty
  // first entry.
  return replies ? joinedLines(replies->back().assistant) : "";
}

std::optional<std::string> cursorTurnReply(std::string_view path, const cursorTranscriptRoot& root,
                                           std::uint64_t turn, std::string_view prompt) {
  std::optional<std::vector<replyTexts>> replies = transcriptReplies(path, root);
  // A refused or unreadable path gives an empty reply rather than nullopt, so a caller that polls
  // until it gets a value stops at once.
  if (!replies) return "";
  const std::string_view wanted = base::TrimSpace(prompt);
  // Entry i + 1 holds user line i and what follows it: the first holds what comes
  // before any user line.
  const std::size_t userLines = replies->size() - 1;
  for (std::size_t line = turn < userLines ? turn + 1 : userLines; line-- > 0;) {
    const replyTexts& own = (*replies)[line + 1];
    // The match tests containment, not equality, so the user line may hold more than the trimmed
    // prompt; an empty prompt matches any line.
    if (own.user.find(wanted) == std::string::npos) continue;
    // When the matching line is the newest one and has no assistant text yet, nullopt tells the
    // caller the reply may still come; an earlier matching line with no text gives an empty reply.
    if (own.assistant.empty() && line + 1 == userLines) return std::nullopt;
    return joinedLines(own.assistant);
  }
  return std::nullopt;
}

}  // namespace nativeagent
