/*
 * Fills empty configuration fields with defaults. Root is settled before Directories, which is
 * derived from it.
 */
#include "workerapp/config.h"

#include <filesystem>
#include <system_error>

namespace workerapp {

Config WithDefaults(Config config) {
  if (config.Name.empty()) config.Name = "worker";
  if (config.Root.empty()) {
    std::error_code ec;
    std::filesystem::path current = std::filesystem::current_path(ec);
    if (!ec) config.Root = current.string();
  }
  if (config.Directories.empty() && !config.Root.empty()) config.Directories = {config.Root};
  // Zero and negative intervals both fall back.
  if (config.PollInterval <= std::chrono::nanoseconds::zero())
    config.PollInterval = kDefaultPollInterval;
  return config;
}

}  // namespace workerapp
