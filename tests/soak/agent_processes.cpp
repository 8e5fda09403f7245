/*
 * Reads what /proc shows of a watched process. MemoryOf finds the "key:" line of its status file
 * and turns that line's kilobyte figure into bytes. AgentRuns reads the state letter from its stat
 * file, reaps a zombie and counts it as ended, and otherwise checks that its command line names a
 * fake program.
 */
#include "soak/agent_processes.h"

#include <sys/wait.h>

#include <optional>
#include <sstream>

#include "support/files.h"

namespace soak {

std::size_t MemoryOf(pid_t pid, const std::string& key) {
  const std::optional<std::string> status =
      testsupport::ReadProcFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  std::istringstream lines(*status);
  // std::stoull skips the leading blanks and stops at " kB", so "VmRSS:   2048 kB" gives 2048 *
  // 1024 = 2,097,152 bytes.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

bool AgentRuns(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::optional<std::string> text = testsupport::ReadProcFile(proc + "/stat");
  if (!text) return false;
  // The state letter follows the last ")" and one space, because the command name inside the
  // parentheses may itself hold ")" or spaces.
  const auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return false;
  if ((*text)[close + 2] == 'Z') {
    (void)::waitpid(pid, nullptr, WNOHANG);
    return false;
  }
  const std::optional<std::string> command = testsupport::ReadProcFile(proc + "/cmdline");
  return command && command->find("fake-") != std::string::npos;
}

}  // namespace soak
