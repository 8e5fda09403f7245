/*
 * Reads process facts by running ps through the process table and turns them into identities,
 * match verdicts and group listings. posixIdentity builds an identity from two single-process
 * queries, start time and then state. matchIdentity compares a fresh capture with a recorded one.
 * listGroup parses one whole-table listing line by line. A process that ps reports as absent
 * becomes errProcessGone, which callers treat as a definite mismatch, while any other ps failure
 * leaves the answer unknown.
 */
#include "velmorrow/internal/nativeproc/identity.h"

#include <charconv>
#include <string_view>

#include "base/sprintf.h"
#include "base/text/strings.h"
#include "velmorrow/internal/nativeproc/process_table.h"

namespace velmorrow::internal::nativeproc {

const base::Error errProcessGone = base::Sentinel("process does not exist");

namespace {

std::string commandText(const std::vector<std::string>& args) {
  std::string text = "ps";
  for (const std::string& arg : args) text += " " + arg;
  return text;
}

// Runs one ps query about a single process. An unsuccessful exit with nothing on
// standard error is how ps says the process is not there.
base::Result<std::string> queryProcess(ProcessTable& table, const std::vector<std::string>& args) {
  PsOutput out = TRY(table.RunPs(args));
  if (out.ExitCode == 0) return std::string(base::TrimSpace(out.Stdout));
  std::string_view stderrText = base::TrimSpace(out.Stderr);
  // A failed run that printed an error is kept as a separate failure naming the command and its
  // exit status.
  if (stderrText.empty()) return base::Fail(errProcessGone);
  return base::Fail(base::Errorf("%s: exit status %d: %s", commandText(args), out.ExitCode,
                                 std::string(stderrText)));
}

bool parseInt(std::string_view text, long long& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text fails the parse, so "12x" is rejected rather than read as 12.
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits a line at runs of blanks.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < line.size()) {
    // The blanks include the carriage return, so a line ending in "\r" yields no extra empty
    // field.
    size_t start = line.find_first_not_of(" \t\r\v\f", pos);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t\r\v\f", start);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    pos = end;
  }
  return out;
}

}  // namespace

base::Result<Captured> posixIdentity(ProcessTable& table, int pid) {
  // Ids below 1 are refused before any ps run.
  if (pid < 1) return base::Fail(base::New("invalid argument"));
  std::string pidText = std::to_string(pid);
  std::string start = TRY(queryProcess(table, {"-o", "lstart=", "-p", pidText}));
  if (start.empty()) return base::Fail(base::New("process start time is empty"));
  // The state is read by a second run, and the process may end in between; it is
  // then gone like any other, so a member dying mid-stop never fails the stop.
  std::string state = TRY(queryProcess(table, {"-o", "stat=", "-p", pidText}));
  if (state.empty()) return base::Fail(base::New("process state is empty"));
  // The identity pairs the pid with "ps:" and the trimmed start text; only the state's first
  // character is kept, so "Ss" gives 'S'.
  return Captured{Identity{pid, "ps:" + start}, state[0]};
}

Match matchIdentity(ProcessTable& table, const Identity& recorded) {
  base::Result<Captured> now = posixIdentity(table, recorded.PID);
  // Only a process that ps says is absent is a mismatch; any other failure to read it leaves the
  // answer unknown.
  if (!now) return base::Is(now.error(), errProcessGone) ? Match::Mismatch : Match::Unknown;
  if (now->ID.StartTime != recorded.StartTime) return Match::Mismatch;
  // A zombie or dead process with the recorded start time no longer runs, so it no longer matches.
  if (now->State == 'Z' || now->State == 'X') return Match::Mismatch;
  return Match::Match;
}

const char* MatchText(Match match) {
  switch (match) {
    case Match::Match:
      return "match";
    case Match::Mismatch:
      return "mismatch";
    case Match::Unknown:
      return "unknown";
  }
  // Reached only for a value outside the three enumerators.
  return "unknown";
}

base::Result<std::vector<int>> listGroup(ProcessTable& table, pid_t groupID, pid_t sessionID) {
  // One listing of the whole table; the trailing '=' on each column leaves out the header line.
  PsOutput out = TRY(table.RunPs({"-eo", "pid=,pgid=,sid="}));
  if (out.ExitCode != 0) {
    return base::Fail(base::Errorf("ps -eo pid=,pgid=,sid=: exit status %d: %s", out.ExitCode,
                                   std::string(base::TrimSpace(out.Stderr))));
  }
  std::vector<int> pids;
  std::string_view rest = out.Stdout;
  while (!rest.empty()) {
    size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    // A last line without a newline is still parsed, and the loop then ends.
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    std::vector<std::string_view> parts = fields(line);
    long long pid = 0, pgid = 0, sid = 0;
    if (parts.size() != 3 || !parseInt(parts[0], pid) || !parseInt(parts[1], pgid) ||
        !parseInt(parts[2], sid)) {
      continue;
    }
    // Both group and session must match; for example, the line "412 400 400" is counted for group
    // 400 of session 400.
    if (pgid == groupID && sid == sessionID && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  return pids;
}

}  // namespace velmorrow::internal::nativeproc
