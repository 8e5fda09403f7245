/*
 * Builds the MCP server entry that agent configurations use to start this program: the running
 * executable's path with the argument mcp-serve, a name derived from the profile, and environment
 * values passed down from the current process. executablePath asks the platform for the binary's
 * path, mcpCommand pairs it with the argument, and mcpEntryFor adds the name and, depending on the
 * target, the environment.
 */
#include "mcpserve/runtime/mcp_entry.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <stdlib.h>
#endif

#include "mcpserve/backend/identity.h"

namespace mcpserve {
namespace {

std::string executablePath() {
#if defined(__APPLE__)
  std::array<char, 4096> path{};
  auto size = static_cast<std::uint32_t>(path.size());
  // _NSGetExecutablePath returns nonzero when the buffer is too small; the program name from
  // getprogname is used then.
  if (_NSGetExecutablePath(path.data(), &size) == 0) return path.data();
  return getprogname();
#else
  std::array<char, 4096> path{};
  ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink does not add a terminating NUL, so the length is used as given. A length equal to the
  // buffer size may be truncated and is rejected in favour of program_invocation_name.
  if (length > 0 && static_cast<std::size_t>(length) < path.size())
    return std::string(path.data(), static_cast<std::size_t>(length));
  return program_invocation_name;
#endif
}

}  // namespace

std::pair<std::string, std::vector<std::string>> mcpCommand() {
  return {executablePath(), {"mcp-serve"}};
}

mcpServerEntry mcpEntryFor(std::string_view target, std::string_view profile) {
  auto [command, arguments] = mcpCommand();
  // Profile "dev" gives the name "quorbel-dev" and sets QUORBEL_PROFILE=dev; "prod" gives
  // "quorbel" with no profile variable.
  mcpServerEntry entry{profile == "prod" ? "quorbel" : "quorbel-" + std::string(profile),
                       std::move(command),
                       std::move(arguments),
                       {}};
  if (profile != "prod") entry.Environment["QUORBEL_PROFILE"] = std::string(profile);
  if (target == "grok" || target == "devin") return entry;
  // Only a value that is non-empty after trimming is passed on, and it is written under both the
  // plain and the RUNTIME_ name.
  if (std::string session = trimmedEnvironment("QUORBEL_SESSION_ID"); !session.empty()) {
    entry.Environment["QUORBEL_SESSION_ID"] = session;
    entry.Environment["QUORBEL_RUNTIME_SESSION_ID"] = session;
  }
  if (std::string agent = trimmedEnvironment("QUORBEL_AGENT_ID"); !agent.empty()) {
    entry.Environment["QUORBEL_AGENT_ID"] = agent;
    entry.Environment["QUORBEL_RUNTIME_AGENT_ID"] = agent;
  }
  return entry;
}

}  // namespace mcpserve
