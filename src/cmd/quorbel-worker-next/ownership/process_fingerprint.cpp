#include "cmd/quorbel-worker-next/ownership/process_fingerprint.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "base/concurrency/signal.h"
#include "base/processes/child_starts.h"
#include "base/sprintf.h"
#include "base/system/fd.h"

namespace cmd {
namespace {

// /proc/PID/stat is one short line; its comm field is at most 16 bytes.
constexpr std::size_t kStatLimit = 4096;
// A children file lists pids separated by blanks; far more than any real count.
constexpr std::size_t kChildrenLimit = 1 << 20;

// A /proc file's text, read in small steps: these files are a line or two, and the
// look reads dozens of them every second. nullopt when it cannot be opened or read,
// or is longer than limit.
std::optional<std::string> readProcFile(const std::string& path, std::size_t limit) {
  base::Result<base::UniqueFd> fd = base::Open(path, O_RDONLY);
  if (!fd) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd->Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > limit) return std::nullopt;
  }
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t start = text.find_first_not_of(" \n");
    if (start == std::string_view::npos) return out;
    text.remove_prefix(start);
    std::size_t end = text.find_first_of(" \n");
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end);
  }
}

std::optional<int> pidOf(std::string_view word) {
  int value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size() || value < 1) return std::nullopt;
  return value;
}

// "state group start" of pid, the state reduced to live or dead as the table's
// reading of it is, or "gone". The command name sits in parentheses and may hold
// blanks or parentheses itself, so the fields are counted from the last ")".
std::string identity(int pid) {
  std::optional<std::string> stat = readProcFile(base::Sprintf("/proc/%d/stat", pid), kStatLimit);
  std::size_t close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos) return "gone";
  std::vector<std::string_view> fields = words(std::string_view(*stat).substr(close + 1));
  // After the name: state, parent, group, ... and the start time twentieth.
  if (fields.size() < 20) return "gone";
  const char state = fields[0].empty() ? '?' : fields[0].front();
  const bool dead = state == 'Z' || state == 'X' || state == 'x';
  return base::Sprintf("%s %s %s", dead ? "dead" : "live", fields[2], fields[19]);
}

// The children of every thread of pid, whatever thread started them.
std::set<int> childrenOf(int pid) {
  std::set<int> children;
  const std::string tasks = base::Sprintf("/proc/%d/task", pid);
  DIR* listing = ::opendir(tasks.c_str());
  if (listing == nullptr) return children;
  while (dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    std::optional<std::string> text =
        readProcFile(tasks + "/" + entry->d_name + "/children", kChildrenLimit);
    if (!text) continue;
    for (std::string_view word : words(*text))
      if (std::optional<int> child = pidOf(word)) children.insert(*child);
  }
  ::closedir(listing);
  return children;
}

// The fingerprint's text over the worker's children (less its short commands), the
// groups' members and their children.
std::optional<std::string> fingerprintOver(int workerPID, const std::set<int>& workerChildren,
                                           const std::vector<ownedGroup>& groups,
                                           const std::set<int>& shortCommands) {
  if (::access(base::Sprintf("/proc/%d/task", workerPID).c_str(), R_OK) != 0) return std::nullopt;
  std::set<int> watched;
  for (int child : workerChildren)
    if (!shortCommands.contains(child)) watched.insert(child);
  for (const ownedGroup& group : groups) {
    for (const ownedMember& member : group.Members) {
      watched.insert(member.PID);
      watched.merge(childrenOf(member.PID));
    }
  }
  std::string text;
  for (int pid : watched) text += base::Sprintf("%d %s\n", pid, identity(pid));
  return text;
}

}  // namespace

std::optional<std::string> ownedProcessFingerprint(int workerPID,
                                                   const std::vector<ownedGroup>& groups,
                                                   const std::set<int>& shortCommands) {
  return fingerprintOver(workerPID, childrenOf(workerPID), groups, shortCommands);
}

std::function<std::optional<std::string>(int, const std::vector<ownedGroup>&, const std::set<int>&)>
AnnouncedChildrenFingerprint() {
  struct workerChildren {
    int pid = 0;
    std::set<int> children;
    std::shared_ptr<const base::Signal> readBefore;  // Null: never read.
  };
  auto known = std::make_shared<workerChildren>();
  return [known](int workerPID, const std::vector<ownedGroup>& groups,
                 const std::set<int>& shortCommands) {
    if (known->pid != workerPID || !known->readBefore || known->readBefore->Fired()) {
      // Taken before the read: a child started while the threads are listed is read
      // again at the next look.
      known->readBefore = base::NextChildStart();
      known->pid = workerPID;
      known->children = childrenOf(workerPID);
    }
    return fingerprintOver(workerPID, known->children, groups, shortCommands);
  };
}

}  // namespace cmd
