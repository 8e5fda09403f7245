#include "soak/agent_processes.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <sstream>

namespace soak {
namespace {

// The bytes of a file under /proc, or nullopt once the process is gone: a process that
// exits while it is read fails the read (ESRCH), which means it no longer runs.
std::optional<std::string> readProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  ::close(fd);
  if (got < 0) return std::nullopt;
  return text;
}

}  // namespace

std::size_t MemoryOf(pid_t pid, const std::string& key) {
  const std::optional<std::string> status =
      readProcFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

bool AgentRuns(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::optional<std::string> text = readProcFile(proc + "/stat");
  if (!text) return false;
  const auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return false;
  if ((*text)[close + 2] == 'Z') {
    (void)::waitpid(pid, nullptr, WNOHANG);
    return false;
  }
  const std::optional<std::string> command = readProcFile(proc + "/cmdline");
  return command && command->find("fake-") != std::string::npos;
}

}  // namespace soak
