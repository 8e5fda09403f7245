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

// The method of a JSON-RPC line the agent read, empty for any other entry.
std::string readMethod(const AgentEntry& entry) {
  if (!entry.Read || !entry.Text.starts_with('{')) return "";
  const json line = json::parse(entry.Text, nullptr, /*allow_exceptions=*/false);
  if (!line.is_object()) return "";
  auto method = line.find("method");
  return method != line.end() && method->is_string() ? method->get<std::string>() : "";
}

// The whole texts a JSON value holds in its "text" and "content" members, at any depth.
void textsOf(const json& value, std::vector<std::string>& texts) {
  if (value.is_array()) {
    for (const json& each : value) textsOf(each, texts);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    if ((key == "text" || key == "content") && member.is_string())
      texts.push_back(member.get<std::string>());
    else
      textsOf(member, texts);
  }
}

// How many of the agent's entries up to `at` satisfy `counts`.
template <typename Counts>
std::size_t countBy(const AgentRecord& agent, base::Time at, Counts counts) {
  return static_cast<std::size_t>(std::ranges::count_if(
      agent.Entries, [&](const AgentEntry& entry) { return entry.At <= at && counts(entry); }));
}

bool emits(const AgentEntry& entry, std::string_view text) {
  return !entry.Read && entry.Text.find(text) != std::string::npos;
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
  auto befell = [&](std::string text) { agent.Entries.push_back({true, std::move(text), at}); };
  if (std::optional<AgentTurnRecord> turn = TurnRecord(record)) {
    agent.Turns.push_back(std::move(*turn));
  } else if (record.contains("stream_sent")) {
    agent.StreamSent += record.value("stream_sent", 0);
  } else if (record.contains("input")) {
    befell(record.value("input", ""));
  } else if (record.contains("submit")) {
    befell(record.value("submit", ""));
  } else if (record.contains("signal")) {
    std::string text = "signal " + record.value("signal", "");
    if (record.value("ignored", false))
      text += " ignored";
    else if (text == kInterruptSignal && !InterruptsBySignal(agent.Program))
      text += ", a close";
    befell(std::move(text));
  } else if (record.contains("eof")) {
    befell(std::string(kInputEnded));
  } else if (record.contains("exit")) {
    const json& code = record["exit"];
    befell("exited " + (code.is_string() ? code.get<std::string>() : code.dump()));
  } else if (record.contains("hook")) {
    agent.Entries.push_back({false, "hook " + record.value("hook", ""), at});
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
  AgentTurnRecord turn{.Prompts = {},
                       .Answer = record.value("answer", ""),
                       .At = unixSeconds(record.value("at", 0.0)),
                       .Interrupted = record.value("interrupted", false)};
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
                        .Turns = {},
                        .StreamSent = 0};
      // A command line is what the agent takes first (its arguments as a JSON array):
      // Cursor's first prompt is on it.
      agent.Entries.push_back(
          {true, record.value("argv", json::array()).dump(), unixSeconds(record.value("at", 0.0))});
      agents.push_back(std::move(agent));
      continue;
    }
    auto found = byPID.find(pid);
    if (found != byPID.end()) addEntries(record, agents[found->second.Index], found->second);
  }
  return agents;
}

bool IsAnswerMark(std::string_view mark) { return mark.ends_with(" answer"); }

bool InterruptsBySignal(std::string_view program) {
  return program == "FAKE_CLAUDE" || program == "FAKE_CURSOR";
}

bool ReadsInterrupt(const AgentEntry& entry) {
  if (!entry.Read) return false;
  if (entry.Text == kInterruptSignal) return true;
  const std::string method = readMethod(entry);
  return method == "turn/interrupt" || method == "session/cancel";
}

bool EndsTheAgent(const AgentEntry& entry) {
  if (!entry.Read) return false;
  if (entry.Text == kInputEnded || entry.Text.starts_with("exited ")) return true;
  return entry.Text.starts_with("signal ") && entry.Text != kInterruptSignal &&
         !entry.Text.ends_with(" ignored");
}

bool TakesPrompt(const AgentRecord& agent, std::size_t index, std::string_view prompt) {
  const AgentEntry& entry = agent.Entries[index];
  if (!entry.Read) return false;
  if (!entry.Text.starts_with('{') && !entry.Text.starts_with('[')) return entry.Text == prompt;
  const json line = json::parse(entry.Text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> texts;
  if (index == 0 && line.is_array()) {
    for (const json& argument : line)
      if (argument.is_string()) texts.push_back(argument.get<std::string>());
  } else {
    textsOf(line, texts);
  }
  return std::ranges::find(texts, prompt) != texts.end();
}

bool TurnUnderWay(const AgentRecord& agent, base::Time at) {
  std::size_t begun = 0;
  std::size_t ended = 0;
  if (agent.Program == "FAKE_CODEX") {
    begun = countBy(agent, at, [](const AgentEntry& e) { return readMethod(e) == "turn/start"; });
    ended = countBy(agent, at, [](const AgentEntry& e) { return emits(e, "\"turn/completed\""); });
  } else if (agent.Program == "FAKE_ACP") {
    begun =
        countBy(agent, at, [](const AgentEntry& e) { return readMethod(e) == "session/prompt"; });
    ended = countBy(agent, at, [](const AgentEntry& e) { return emits(e, "\"stopReason\""); });
  } else if (agent.Program == "FAKE_CURSOR") {
    // Its first prompt comes on its command line, each later one typed.
    begun = countBy(agent, at, [&agent](const AgentEntry& e) {
      return e.Read && (&e == &agent.Entries.front() ||
                        (!e.Text.starts_with('{') && !e.Text.starts_with("signal ") &&
                         e.Text != kInputEnded && !e.Text.starts_with("exited ")));
    });
    ended =
        countBy(agent, at, [](const AgentEntry& e) { return !e.Read && e.Text == "hook Stop"; });
  } else {
    begun = countBy(agent, at, [](const AgentEntry& e) {
      if (!e.Read || !e.Text.starts_with('{')) return false;
      const json line = json::parse(e.Text, nullptr, /*allow_exceptions=*/false);
      return line.is_object() && line.value("type", "") == "user";
    });
    for (const AgentTurnRecord& turn : agent.Turns)
      if (turn.At <= at) ended += turn.Prompts.size();
  }
  return begun > ended;
}

}  // namespace soak
