/*
 * Reads and writes the polling credential file, a single-key JSON object kept in an owner-private
 * folder. Reading treats a missing file as having no credential. Writing serialises the object,
 * hands the text to the atomic writer, and wipes the buffer afterwards.
 */
#include "workerhttp/identity/polling_credential.h"

#include <cerrno>

#include <sodium.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/sprintf.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "base/text/strings.h"
#include "fw/atomicio/atomicio.h"
#include "workerhttp/identity/polling_state_files.h"

namespace workerhttp {

base::Result<std::string> readPollingCredential(const std::string& path) {
  auto value = readPrivateJSON(path);
  // Only ENOENT maps to empty. Permission and parse failures are passed on, so a broken file is
  // not mistaken for an absent credential.
  if (!value && base::IsErrno(value.error(), ENOENT)) return std::string();
  if (!value) return base::Fail(value.error());
  base::json::ObjectReader object = TRY(base::json::ObjectReader::From(*value));
  std::optional<std::string> credential = TRY(object.String("credential"));
  // A missing key and a value made only of whitespace both read as an empty credential.
  return std::string(base::TrimSpace(credential.value_or("")));
}

base::Error writePollingCredential(const std::string& path, const std::string& credential) {
  if (path.empty()) return nullptr;
  privateFolderError folder = makePrivateFolder(base::DirPath(path));
  if (folder.Create) return base::Errorf("create runtime credential directory: %w", folder.Create);
  if (folder.Secure) return base::Errorf("secure runtime credential directory: %w", folder.Secure);
  base::json::Writer writer;
  writer.BeginObject().Key("credential").String(credential).EndObject();
  std::string text = writer.Take();
  base::Error err = atomicio::WriteJSON(path, text, 0600);
  // The serialised text contains the credential, so it is wiped whether the write succeeded or
  // failed.
  sodium_memzero(text.data(), text.size());
  return err;
}

}  // namespace workerhttp
