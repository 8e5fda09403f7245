/*
 * Reads the process table and single start times through procid's Ops slots, and turns ps output
 * into Process rows and "ps:" start-time texts. Processes runs the table query under a 2-second
 * bound and parses each non-blank line with parseRow. StartTime first probes with signal 0, then
 * runs the single-process query under the same bound. Both build start times with startTimeText,
 * so the same process gives equal text on either path.
 */
#include "fw/procid/procid.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "base/concurrency/context.h"
#include "base/sprintf.h"
#include "base/system/os_error.h"
#include "base/text/strings.h"
#include "fw/procid/operations.h"

namespace procid {

// One shared error value that callers test StartTime's failure against.
const base::Error ErrProcessNotLive = base::Sentinel("procid: process is not live");

namespace {

// This bound is layered on the caller's ctx, so cancelling the caller still ends the ps run
// sooner.
constexpr auto kPsTimeout = std::chrono::seconds(2);

// A decimal integer with an optional sign that fits an int, as ps prints ids.
std::optional<int> parseInt(std::string_view word) {
  // from_chars refuses a leading '+', so one is stripped here, and "+42" gives 42. A following '-'
  // is refused, so "+-5" fails instead of reading as -5.
  if (!word.empty() && word.front() == '+') {
    word.remove_prefix(1);
    if (!word.empty() && word.front() == '-') return std::nullopt;
  }
  // Parsing into a 64-bit value lets 4294967295 read successfully and then be refused by the int
  // range check below.
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Trailing characters fail the row, so "12a" is not read as 12.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(value);
}

// "ps:" and the words joined by single blanks, so doubled blanks in a day of the
// month give the same text in the table and in the single-process query.
std::string startTimeText(const std::vector<std::string>& words, std::size_t first) {
  std::string text = "ps:";
  for (std::size_t i = first; i < words.size(); ++i) {
    // Words are joined with single blanks, so words {"a","b"} from index 0 give "ps:a b".
    if (i > first) text += ' ';
    text += words[i];
  }
  return text;
}

Process parseRow(const std::vector<std::string>& words) {
  // parseProcessTable skips blank lines, so words always has a first element here.
  std::optional<int> pid = parseInt(words[0]);
  if (words.size() < 5) return Process{.PID = pid.value_or(0), .Readable = false};
  std::optional<int> parent = parseInt(words[1]);
  std::optional<int> group = parseInt(words[2]);
  if (!pid || !parent || !group) return Process{.PID = pid.value_or(0), .Readable = false};
  // State is the fourth word, and every word from the fifth onward forms the start time.
  return Process{.PID = *pid,
                 .ParentPID = *parent,
                 .GroupID = *group,
                 .State = words[3],
                 .StartTime = startTimeText(words, 4)};
}

// The rows of the table in order.
std::vector<Process> parseProcessTable(std::string_view output) {
  std::vector<Process> rows;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // A final line without a newline is still parsed, and the loop ends once output is empty.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    std::vector<std::string> words = base::Fields(line);
    if (words.empty()) continue;
    rows.push_back(parseRow(words));
  }
  return rows;
}

}  // namespace

base::Result<std::vector<Process>> Processes(const base::Context& ctx) {
  auto [psCtx, cancel] = base::Scoped(base::WithTimeout(ctx, kPsTimeout));
  base::Result<std::string> output = Ops().ProcessTable(psCtx);
  // %w wraps the ps failure, so its cause stays reachable beneath the added text.
  if (!output) return base::Fail(base::Errorf("read process table: %w", output.error()));
  return parseProcessTable(*output);
}

base::Result<std::string> StartTime(const base::Context& ctx, int pid) {
  // Checking first means an already-ended ctx costs no signal and no ps run.
  if (base::Error err = ctx.Err()) return base::Fail(err);
  if (pid < 1) return base::Fail(base::Errorf("invalid pid %d", pid));
  // EPERM means the process exists but belongs to someone else: it is live.
  if (base::Error err = Ops().Kill(pid, 0); err && !base::IsErrno(err, EPERM)) {
    // Only ESRCH means the process is not live. Any other kill failure is returned unchanged.
    if (base::IsErrno(err, ESRCH)) return base::Fail(ErrProcessNotLive);
    return base::Fail(err);
  }
  auto [psCtx, cancel] = base::Scoped(base::WithTimeout(ctx, kPsTimeout));
  base::Result<std::string> output = Ops().StartTimeQuery(psCtx, pid);
  if (!output) return base::Fail(output.error());
  std::vector<std::string> words = base::Fields(*output);
  // Blank ps output is its own failure and is not reported as ErrProcessNotLive.
  if (words.empty()) return base::Fail(base::Errorf("missing process start time for pid %d", pid));
  // Joining starts at word 0 because this query prints only the lstart column.
  return startTimeText(words, 0);
}

}  // namespace procid
