#include "soak/agent_processes.h"

#include <sys/wait.h>

#include <fstream>
#include <iterator>

namespace soak {

std::size_t MemoryOf(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

bool AgentRuns(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (text.empty() || close == std::string::npos || close + 2 >= text.size()) return false;
  if (text[close + 2] == 'Z') {
    (void)::waitpid(pid, nullptr, WNOHANG);
    return false;
  }
  std::ifstream cmdline(proc + "/cmdline");
  std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  return command.find("fake-") != std::string::npos;
}

}  // namespace soak
