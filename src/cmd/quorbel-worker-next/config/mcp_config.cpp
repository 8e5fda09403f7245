/*
 * Resolves the folder that holds config.json from QUORBEL_HOME, the home folder and
 * QUORBEL_PROFILE. It reads the file with type and size checks, decodes its two fields, lets the
 * environment override them and normalises the URL. loadMCPConfig drives the other functions in
 * that order. Only a missing file is tolerated; every other failure is returned.
 */
#include "cmd/quorbel-worker-next/config/mcp_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "base/text/strings.h"
#include "cmd/quorbel-worker-next/config/environment.h"

namespace cmd {
namespace {

namespace json = base::json;

// Checked against both the size lstat reports and the bytes actually read, because the file can
// change between the two.
constexpr off_t kMaxConfigBytes = 1 << 20;

constexpr auto kMCPLocalConfigJSON = json::Object<mcpLocalConfig>()
                                         .Field("api_url", &mcpLocalConfig::APIURL)
                                         .Field("token", &mcpLocalConfig::Token);

std::string profile() { return env("QUORBEL_PROFILE", ""); }

// A JSON null reads as an empty configuration, as for any other record.
base::Result<mcpLocalConfig> decodeConfig(std::string_view bytes) {
  nlohmann::json value = TRY(base::json::Parse(bytes));
  if (value.is_null()) return mcpLocalConfig{};
  return mcpLocalConfig::FromJSON(value);
}

base::Error tooLarge() { return base::New("MCP config exceeds 1 MiB"); }

}  // namespace

base::Result<mcpLocalConfig> mcpLocalConfig::FromJSON(const nlohmann::json& value) {
  return kMCPLocalConfigJSON.Decode(value);
}

base::Result<std::string> mcpConfigDirectory() {
  std::string home = exactEnv("QUORBEL_HOME");
  if (!home.empty()) return home;
  std::string userHome = TRY(userHomeDir());
  std::string name = profile();
  return base::JoinPath(
      {userHome, name.empty() || name == "prod" ? ".quorbel" : ".quorbel-" + name});
}

base::Result<std::string> readMCPConfigFile(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return base::Fail(base::PathError("lstat", path, errno));
  if (!S_ISREG(info.st_mode)) return base::Fail(base::New("MCP config must be a regular file"));
  if (info.st_size > kMaxConfigBytes) return base::Fail(tooLarge());
  // Not following a link closes the window between the look above and the open.
  base::UniqueFd fd = TRY(base::OpenNoFollow(path, O_RDONLY));
  std::string bytes;
  char buffer[65536];
  // The loop stops only once more than the limit has arrived. A file of exactly 1 MiB is returned
  // whole, while one that grew past the limit after lstat fails with tooLarge.
  while (static_cast<off_t>(bytes.size()) <= kMaxConfigBytes) {
    ssize_t n = read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return base::Fail(tooLarge());
}

base::Result<mcpLocalConfig> loadMCPConfig() {
  std::string folder = TRY(mcpConfigDirectory());
  mcpLocalConfig config;
  auto bytes = readMCPConfigFile(folder + "/config.json");
  // Only ENOENT, from lstat or open, reads as an empty configuration. A file that exists but
  // cannot be read fails, and so does one that is not a regular file.
  if (!bytes && !base::IsErrno(bytes.error(), ENOENT)) return base::Fail(bytes.error());
  if (bytes) {
    auto decoded = decodeConfig(*bytes);
    if (!decoded) return base::Fail(base::Errorf("decode MCP config: %w", decoded.error()));
    config = std::move(*decoded);
  }
  // The URL override is trimmed but the token is taken exactly, so a token made only of white
  // space still replaces the file's token.
  if (std::string url = env("QUORBEL_API_URL", ""); !url.empty()) config.APIURL = url;
  if (std::string token = exactEnv("QUORBEL_TOKEN"); !token.empty()) config.Token = token;
  // Trailing slashes are cut after trimming, so "  <url>//  " becomes "<url>". A value made only
  // of slashes ends empty and falls back to a built-in endpoint.
  std::string_view url = base::TrimSpace(config.APIURL);
  while (url.ends_with('/')) url.remove_suffix(1);
  config.APIURL = std::string(url);
  if (config.APIURL.empty())
    config.APIURL = profile() == "dev" ? kDevelopmentBackendURL : kProductionBackendURL;
  return config;
}

}  // namespace cmd
