#include "mcpserve/files/home_paths.h"

#include "base/system/environment.h"

namespace mcpserve {

std::string expandUserOnly(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  auto home = base::UserHomeDir();
  if (!home) return std::string(path);
  return *home + std::string(path.substr(1));
}

}  // namespace mcpserve
