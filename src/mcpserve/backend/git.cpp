/*
 * Runs git on a given folder under the caller's context.
 */
#include "mcpserve/backend/git.h"

namespace mcpserve {

base::Result<base::exec::Output> runGit(const base::Context& ctx, std::string_view dir,
                                        const std::vector<std::string>& arguments) {
  base::exec::Command command;
  // -C makes git work in dir, and the caller's arguments follow it.
  command.Argv = {"git", "-C", std::string(dir)};
  command.Argv.insert(command.Argv.end(), arguments.begin(), arguments.end());
  return base::exec::Run(ctx, command);
}

}  // namespace mcpserve
