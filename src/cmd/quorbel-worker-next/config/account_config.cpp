/*
 * Reads and rewrites config.json under QUORBEL_HOME. readRuntimeAccountConfig loads the text and
 * its token, and managedAccountToken requires that token to be non-blank. persistRuntimeToken
 * reads the file again, sets the new token while keeping every other member's text, and writes it
 * atomically to the file the path resolves to. Each call reads the file itself; nothing is kept
 * between calls.
 */
#include "cmd/quorbel-worker-next/config/account_config.h"

#include <climits>
#include <cstdlib>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/sprintf.h"
#include "base/system/os_error.h"
#include "base/text/strings.h"
#include "cmd/quorbel-worker-next/config/environment.h"
#include "cmd/quorbel-worker-next/config/small_file.h"
#include "fw/atomicio/atomicio.h"
#include "workerapp/errors.h"
#include "workerhttp/identity/replacement_token.h"

namespace cmd {
namespace {

// Owner read and write only, since the file holds the account token.
constexpr mode_t kConfigMode = 0600;

base::Result<std::string> resolveLinks(const std::string& path) {
  // realpath allocates its result with malloc, so std::free releases it; a null result means
  // failure, with errno set.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return base::Fail(base::PathError("realpath", path, errno));
  return std::string(resolved.get());
}

// The object with "token" set, each other member's value as its text stood in the
// file (a number keeps its digits, whatever a double could hold), members in
// ascending byte order; a repeated name keeps its last value, as a decoder would.
base::Result<std::string> withToken(const std::string& text, const std::string& token) {
  auto members = TRY(base::json::RawMembers(text));
  std::map<std::string, std::string> sorted;
  // A later member with the same name overwrites an earlier one, and std::map orders the names by
  // bytes.
  for (auto& [name, value] : members) sorted[name] = std::move(value);
  // The token is encoded as an escaped JSON string, then stored beside the other members' raw
  // texts.
  sorted["token"] = base::json::Writer().String(token).Take();
  base::json::Writer writer;
  writer.BeginObject();
  for (const auto& [name, value] : sorted) writer.Key(name).Raw(value);
  writer.EndObject();
  return writer.Take();
}

}  // namespace

base::Result<runtimeAccountConfig> readRuntimeAccountConfig() {
  // exactEnv does no trimming, so a value of only blanks is used as it stands; only an empty or
  // unset value is refused.
  std::string home = exactEnv("QUORBEL_HOME");
  if (home.empty())
    return base::Fail(base::New("QUORBEL_HOME is required for managed account authorization"));
  runtimeAccountConfig config{.Path = home + "/config.json"};
  auto text = readSmallFile(config.Path);
  if (!text) return base::Fail(base::Errorf("read runtime config: %w", text.error()));
  auto value = base::json::Parse(*text);
  // A parse failure and valid JSON that is not an object give the same message.
  if (!value || !value->is_object()) return base::Fail(base::New("runtime config is invalid"));
  config.Text = std::move(*text);
  // A token that is present but not a string leaves Token empty, which managedAccountToken reports
  // as missing.
  if (auto token = value->find("token"); token != value->end() && token->is_string())
    config.Token = token->get<std::string>();
  return config;
}

base::Result<std::string> managedAccountToken() {
  runtimeAccountConfig config = TRY(readRuntimeAccountConfig());
  // Only the blank test uses the trimmed token; the stored token is returned unchanged.
  if (base::TrimSpace(config.Token).empty())
    return base::Fail(base::Errorf("%w: managed account authorization is missing",
                                   workerapp::ErrWorkerAuthenticationFailed));
  return config.Token;
}

base::Error persistRuntimeToken(const std::string& token) {
  runtimeAccountConfig config = TRY(readRuntimeAccountConfig());
  // Writing to the resolved path replaces the target file, so a symbolic link at config.json stays
  // a link.
  auto resolved = resolveLinks(config.Path);
  if (!resolved) return base::Errorf("resolve runtime config: %w", resolved.error());
  auto updated = withToken(config.Text, token);
  if (!updated) return base::Errorf("persist runtime token: %w", updated.error());
  // Indenting comes before the size test, so the limit is checked on the exact bytes that would be
  // written.
  const std::string bytes = base::json::Indent(*updated);
  // Every reader of config.json (this worker's next start, mcp-serve, the update
  // reconciliation) refuses a larger file, so the current one stays.
  if (bytes.size() > kSmallFileLimit)
    return base::Errorf("persist runtime token: %w: config.json would be %d bytes, over 1 MiB",
                        workerhttp::ErrReplacementTokenRefused, bytes.size());
  if (base::Error err = atomicio::WriteFile(*resolved, bytes, kConfigMode))
    return base::Errorf("persist runtime token: %w", err);
  return nullptr;
}

}  // namespace cmd
