/*
 * Reads each "journal-" file in the state directory, first as one JSON document and, failing that,
 * line by line as a tail of changes. collect walks every parsed value and files the marks of any
 * object holding a non-empty string "session_id" under that session. Sets drop duplicates, so a
 * mark present in both the whole file and its tail counts once.
 */
#include "soak/journal_marks.h"

#include <sstream>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "soak/agent_record.h"
#include "support/files.h"

namespace soak {
namespace {

using nlohmann::json;

// Adds the marks of every record in `value` that names a session to `found`.
void collect(const json& value, std::map<std::string, std::set<std::string>>& found) {
  // An explicit stack of pointers into `value`, which must outlive the walk. An object naming a
  // session is still descended into, so records nested inside it are also visited.
  std::vector<const json*> pending = {&value};
  while (!pending.empty()) {
    const json& next = *pending.back();
    pending.pop_back();
    if (next.is_object()) {
      auto session = next.find("session_id");
      if (session != next.end() && session->is_string() && !session->empty()) {
        const std::string& sessionID = session->get_ref<const std::string&>();
        for (std::string& mark : Marks(next.dump(), sessionID))
          found[sessionID].insert(std::move(mark));
      }
    }
    // Arrays and objects are both structured; iterating an object yields its member values, not
    // its keys.
    if (next.is_structured())
      for (const json& member : next) pending.push_back(&member);
  }
}

bool isJournalFile(std::string_view name) {
  return name.starts_with("journal-") && (name.ends_with(".json") || name.ends_with(".changes"));
}

}  // namespace

std::map<std::string, std::set<std::string>> JournalledMarks(
    const std::filesystem::path& stateDir) {
  std::map<std::string, std::set<std::string>> found;
  for (const std::string& name : testsupport::DirEntries(stateDir)) {
    if (!isJournalFile(name)) continue;
    const std::optional<std::string> text = testsupport::ReadFileText(stateDir / name);
    if (!text) continue;
    // Parsed without exceptions: text that is not one JSON document comes back discarded. A tail
    // of several lines fails here and is then read line by line below.
    const json whole = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!whole.is_discarded()) {
      collect(whole, found);
      continue;
    }
    // A tail holds one change a line.
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      // A line that does not parse is skipped, not reported.
      const json change = json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!change.is_discarded()) collect(change, found);
    }
  }
  return found;
}

}  // namespace soak
