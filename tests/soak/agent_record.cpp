#include "soak/agent_record.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>

namespace soak {
namespace {

using nlohmann::json;

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool isLower(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }

// The end of the digits from `at` (at itself when there are none).
std::size_t digitsEnd(std::string_view text, std::size_t at) {
  while (at < text.size() && isDigit(text[at])) ++at;
  return at;
}

// The length of the soak text at `at` ("<session> turn N answer", "<session> turn N
// part", with " <word>" and " <number>" that may follow), or 0.
std::size_t soakTextLength(std::string_view text, std::size_t at, std::string_view prefix) {
  std::size_t end = digitsEnd(text, at + prefix.size());
  if (end == at + prefix.size()) return 0;
  const std::string_view rest = text.substr(end);
  if (rest.starts_with(" answer")) return end + 7 - at;
  if (!rest.starts_with(" part")) return 0;
  end += 5;
  std::size_t word = end + 1;
  while (word < text.size() && isLower(text[word])) ++word;
  if (end < text.size() && text[end] == ' ' && word > end + 1) end = word;
  const std::size_t number = digitsEnd(text, end + 1);
  if (end < text.size() && text[end] == ' ' && number > end + 1) end = number;
  return end - at;
}

// The length of a stream item's quoted id at `at` ("c17" after a quote, before a quote
// or the backslash of an escaped one), or 0.
std::size_t itemIDLength(std::string_view text, std::size_t at) {
  if (at == 0 || text[at - 1] != '"' || text[at] != 'c') return 0;
  const std::size_t end = digitsEnd(text, at + 1);
  if (end == at + 1 || end >= text.size() || (text[end] != '"' && text[end] != '\\')) return 0;
  return end - at;
}

// Whether the agent read a stop's interrupt ("turn/interrupt", "session/cancel"): a stop
// that reaches an agent whose turn was already over, before the worker took that turn's
// end, begins nothing there.
bool readAnInterrupt(const AgentEntry& entry) {
  if (!entry.Read) return false;
  const json line = json::parse(entry.Text, nullptr, false);
  if (!line.is_object()) return false;
  auto method = line.find("method");
  return method != line.end() && method->is_string() &&
         (*method == "turn/interrupt" || *method == "session/cancel");
}

base::Time unixSeconds(double seconds) {
  return base::Time(
      std::chrono::duration_cast<base::Time::duration>(std::chrono::duration<double>(seconds)));
}

// An agent process's record as its log is read: the entries of each emission whose
// write is not yet confirmed, by the emission's number.
struct AgentInProgress {
  std::size_t Index = 0;  // In the agents read.
  std::map<std::int64_t, std::vector<std::size_t>> Unconfirmed;
};

// What a record says the agent emitted, read or answered in a turn, if anything. An
// emission is logged before its write and confirmed by {"sent": its number} after it.
void addEntries(const json& record, AgentRecord& agent, AgentInProgress& progress) {
  const auto at = unixSeconds(record.value("at", 0.0));
  auto emitted = [&](std::string text) {
    const bool numbered = record.contains("emission");
    if (numbered)
      progress.Unconfirmed[record.value("emission", std::int64_t{0})].push_back(
          agent.Entries.size());
    agent.Entries.push_back({false, std::move(text), at, !numbered});
  };
  if (std::optional<AgentTurnRecord> turn = TurnRecord(record)) {
    agent.Turns.push_back(std::move(*turn));
  } else if (record.contains("input")) {
    agent.Entries.push_back({true, record.value("input", ""), {}});
  } else if (record.contains("submit")) {
    agent.Entries.push_back({true, record.value("submit", ""), {}});
  } else if (record.value("signal", "") == "INT") {
    agent.Entries.push_back({true, std::string(kInterruptSignal), {}});
  } else if (record.contains("output")) {
    emitted(record.value("output", ""));
  } else if (record.contains("transcript")) {
    emitted(record["transcript"].dump());
  } else if (record.contains("sent")) {
    auto confirmed = progress.Unconfirmed.find(record.value("sent", std::int64_t{0}));
    if (confirmed == progress.Unconfirmed.end()) return;
    for (std::size_t entry : confirmed->second) agent.Entries[entry].Sent = true;
    progress.Unconfirmed.erase(confirmed);
  }
}

}  // namespace

std::optional<AgentTurnRecord> TurnRecord(const json& record) {
  if (!record.contains("turn") || !record["turn"].is_array()) return std::nullopt;
  AgentTurnRecord turn{.Prompts = {}, .Answer = record.value("answer", "")};
  for (const json& prompt : record["turn"])
    if (prompt.is_string()) turn.Prompts.push_back(prompt.get<std::string>());
  return turn;
}

std::vector<std::string> Marks(std::string_view text, std::string_view sessionID) {
  const std::string prefix = std::string(sessionID) + " turn ";
  std::vector<std::string> marks;
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::size_t length = 0;
    if (text[at] == prefix[0] && text.substr(at).starts_with(prefix))
      length = soakTextLength(text, at, prefix);
    else if (text[at] == 'c')
      length = itemIDLength(text, at);
    if (length == 0) continue;
    marks.emplace_back(text.substr(at, length));
    at += length - 1;
  }
  return marks;
}

std::vector<AgentRecord> ReadAgentRecords(const std::string& program, const std::vector<json>& log,
                                          const std::set<std::string>& sessions) {
  std::vector<AgentRecord> agents;
  std::map<pid_t, AgentInProgress> byPID;
  for (std::size_t index = 0; index < log.size(); ++index) {
    const json& record = log[index];
    const pid_t pid = record.value("pid", pid_t{0});
    if (record.contains("cwd")) {
      const std::string folder = std::filesystem::path(record.value("cwd", "")).filename();
      if (!sessions.contains(folder)) continue;
      byPID[pid] = {.Index = agents.size(), .Unconfirmed = {}};
      AgentRecord agent{.PID = pid,
                        .Session = folder,
                        .Program = program,
                        .StartIndex = index,
                        .Entries = {},
                        .Turns = {}};
      // A command line is what the agent takes first: Cursor's first prompt is on it.
      std::string line;
      for (const json& argument : record.value("argv", json::array()))
        line += argument.get<std::string>() + " ";
      agent.Entries.push_back({true, line, {}});
      agents.push_back(std::move(agent));
      continue;
    }
    auto found = byPID.find(pid);
    if (found != byPID.end()) addEntries(record, agents[found->second.Index], found->second);
  }
  return agents;
}

bool IsAnswerMark(std::string_view mark) { return mark.ends_with(" answer"); }

bool IdleBy(const AgentRecord& agent, base::Time at) {
  const std::vector<AgentEntry>& entries = agent.Entries;
  auto answers = [&agent](const AgentEntry& entry) {
    if (entry.Read) return false;
    const std::vector<std::string> marks = Marks(entry.Text, agent.Session);
    return std::any_of(marks.begin(), marks.end(), IsAnswerMark);
  };
  auto lastAnswer = std::find_if(entries.rbegin(), entries.rend(), answers);
  if (lastAnswer == entries.rend() || lastAnswer->At > at) return false;
  return std::all_of(lastAnswer.base(), entries.end(), [&](const AgentEntry& entry) {
    if (entry.Read) return readAnInterrupt(entry);
    return entry.At <= at && Marks(entry.Text, agent.Session).empty();
  });
}

}  // namespace soak
