// The member table's three ps questions answered from /proc. A stop asks a dozen or
// more of them, and each ps run costs a fork, an exec and a full /proc scan; these
// are a few small file reads. The answers are byte for byte what procps prints.
#include "velmorrow/internal/nativeproc/process_table.h"

#if defined(__linux__)

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/text/strings.h"

namespace velmorrow::internal::nativeproc {
namespace {

// The fields of /proc/PID/stat that the answers use.
struct procStat {
  char State = '?';
  long long Group = 0;
  long long Session = 0;
  long long ForegroundGroup = 0;
  long long Nice = 0;
  long long Threads = 0;
  unsigned long long StartTicks = 0;
};

std::optional<std::string> readSmallFile(const std::string& path) {
  base::Result<base::UniqueFd> fd = base::Open(path, O_RDONLY);
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd->Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

template <class Number>
bool parseNumber(std::string_view text, Number& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The fields after the command name, which is in parentheses and may hold
// anything, blanks and parentheses included; the last ")" ends it.
std::optional<procStat> parseStat(std::string_view text) {
  size_t paren = text.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  std::vector<std::string> fields = base::Fields(text.substr(paren + 1));
  // State is the third field of the line; the start time the twenty-second.
  constexpr size_t kState = 0, kGroup = 2, kSession = 3, kForeground = 5, kNice = 16, kThreads = 17,
                   kStart = 19;
  if (fields.size() <= kStart || fields[kState].size() != 1) return std::nullopt;
  procStat stat;
  stat.State = fields[kState][0];
  if (!parseNumber(fields[kGroup], stat.Group) || !parseNumber(fields[kSession], stat.Session) ||
      !parseNumber(fields[kForeground], stat.ForegroundGroup) ||
      !parseNumber(fields[kNice], stat.Nice) || !parseNumber(fields[kThreads], stat.Threads) ||
      !parseNumber(fields[kStart], stat.StartTicks)) {
    return std::nullopt;
  }
  return stat;
}

// A "Name:\tvalue" line of /proc/PID/status, as a number; 0 when absent (a zombie
// has no memory lines).
long long statusNumber(std::string_view status, std::string_view name) {
  std::string key = std::string("\n") + std::string(name) + ":";
  size_t at = status.find(key);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = status.substr(at + key.size());
  std::vector<std::string> words = base::Fields(rest.substr(0, rest.find('\n')));
  long long value = 0;
  if (words.empty() || !parseNumber(words[0], value)) return 0;
  return value;
}

struct procProcess {
  procStat Stat;
  bool LockedPages = false;
};

// The process pid, or nullopt when there is none. /proc also answers for a thread
// id, which is not a process: its thread group id differs.
std::optional<procProcess> readProcess(long long pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  std::optional<std::string> status = readSmallFile(dir + "/status");
  if (!status) return std::nullopt;
  std::string lines = "\n" + *status;
  if (statusNumber(lines, "Tgid") != pid) return std::nullopt;
  std::optional<std::string> statText = readSmallFile(dir + "/stat");
  if (!statText) return std::nullopt;
  std::optional<procStat> stat = parseStat(*statText);
  if (!stat) return std::nullopt;
  return procProcess{*stat, statusNumber(lines, "VmLck") != 0};
}

std::optional<unsigned long long> bootTime() {
  std::optional<std::string> stat = readSmallFile("/proc/stat");
  if (!stat) return std::nullopt;
  std::string lines = "\n" + *stat;
  size_t at = lines.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  std::vector<std::string> words = base::Fields(lines.substr(at + 7, lines.find('\n', at + 1)));
  unsigned long long seconds = 0;
  if (words.empty() || !parseNumber(words[0], seconds)) return std::nullopt;
  return seconds;
}

// ctime's form ("Sat Dec 12 23:00:40 2026") in local time, as ps prints lstart.
std::string startTimeText(time_t at) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm local {};
  localtime_r(&at, &local);
  return base::Sprintf("%s %s %2d %02d:%02d:%02d %d", kDays[local.tm_wday], kMonths[local.tm_mon],
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       local.tm_year + 1900);
}

// The state letter and then ps's flags, in ps's order.
std::string stateText(long long pid, const procProcess& process) {
  const procStat& stat = process.Stat;
  std::string text(1, stat.State);
  if (stat.Nice < 0) text += '<';
  if (stat.Nice > 0) text += 'N';
  if (process.LockedPages) text += 'L';
  if (stat.Session == pid) text += 's';
  if (stat.Threads > 1) text += 'l';
  if (stat.ForegroundGroup == stat.Group) text += '+';
  return text;
}

// ps sizes its process id columns for the largest possible id, at least five wide.
int idColumnWidth() {
  std::optional<std::string> max = readSmallFile("/proc/sys/kernel/pid_max");
  long long value = 0;
  if (!max || !parseNumber(base::TrimSpace(*max), value)) return 5;
  return std::max(5, static_cast<int>(std::to_string(value).size()));
}

std::string rightAligned(long long number, int width) {
  std::string text = std::to_string(number);
  if (static_cast<int>(text.size()) < width) text.insert(0, width - text.size(), ' ');
  return text;
}

PsOutput gone() { return PsOutput{1, "", ""}; }

class procFsProcessTable final : public ProcessTable {
 public:
  base::Result<PsOutput> RunPs(const std::vector<std::string>& args) override {
    if (args.size() == 4 && args[0] == "-o" && args[2] == "-p") {
      long long pid = 0;
      if (!parseNumber(args[3], pid) || pid < 1) return gone();
      if (args[1] == "lstart=") return startTime(pid);
      if (args[1] == "stat=") return state(pid);
    }
    if (args == std::vector<std::string>{"-eo", "pid=,pgid=,sid="}) return listing();
    std::string form;
    for (const std::string& arg : args) form += " " + arg;
    return base::Fail(base::Errorf("process table: unsupported form ps%s", form));
  }

 private:
  static base::Result<PsOutput> startTime(long long pid) {
    std::optional<procProcess> process = readProcess(pid);
    if (!process) return gone();
    std::optional<unsigned long long> boot = bootTime();
    if (!boot) return base::Fail(base::New("process table: /proc/stat has no boot time"));
    static const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    auto at = static_cast<time_t>(*boot + process->Stat.StartTicks / ticksPerSecond);
    return PsOutput{0, startTimeText(at) + "\n", ""};
  }

  static base::Result<PsOutput> state(long long pid) {
    std::optional<procProcess> process = readProcess(pid);
    if (!process) return gone();
    return PsOutput{0, stateText(pid, *process) + "\n", ""};
  }

  static base::Result<PsOutput> listing() {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
    if (!dir) return base::Fail(base::New("process table: cannot list /proc"));
    static const int width = idColumnWidth();
    std::string out;
    while (dirent* entry = readdir(dir.get())) {
      long long pid = 0;
      if (!parseNumber(entry->d_name, pid)) continue;
      std::optional<std::string> text =
          readSmallFile(std::string("/proc/") + entry->d_name + "/stat");
      if (!text) continue;  // Ended since the listing.
      std::optional<procStat> stat = parseStat(*text);
      if (!stat) continue;
      out += rightAligned(pid, width) + " " + rightAligned(stat->Group, width) + " " +
             rightAligned(stat->Session, width) + "\n";
    }
    return PsOutput{0, std::move(out), ""};
  }
};

}  // namespace

std::shared_ptr<ProcessTable> ProcFsProcessTable() {
  static const std::shared_ptr<ProcessTable> table = std::make_shared<procFsProcessTable>();
  return table;
}

}  // namespace velmorrow::internal::nativeproc

#endif
