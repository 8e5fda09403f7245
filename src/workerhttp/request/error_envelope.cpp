/*
 * Decodes a backend error body into a workerAdmissionErrorEnvelope and builds backendResponseError
 * fields from the method, path, status, body and envelope. DecodeErrorEnvelope returns nullopt for
 * a body that is not JSON or whose members fail to read. ResponseErrorFields accepts a null
 * envelope, in which case only the trimmed body can supply Detail.
 */
#include "workerhttp/request/error_envelope.h"

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/text/strings.h"

namespace workerhttp {
namespace {

base::Result<std::string> readText(const base::json::ObjectReader& object, std::string_view key) {
  std::optional<std::string> text = TRY(object.String(key));
  // An absent member reads as empty text, while a read failure propagates.
  return text.value_or(std::string());
}

base::Result<workerAdmissionErrorEnvelope> readEnvelope(const nlohmann::json& value) {
  workerAdmissionErrorEnvelope envelope;
  // A JSON null body yields the default envelope rather than a failure.
  if (value.is_null()) return envelope;
  base::json::ObjectReader object = TRY(base::json::ObjectReader::From(value));
  envelope.code = TRY(readText(object, "code"));
  envelope.error = TRY(readText(object, "error"));
  envelope.detail = TRY(readText(object, "detail"));
  envelope.log_epoch = TRY(object.Int("log_epoch"));
  envelope.latest_seq = TRY(object.Int("latest_seq"));
  envelope.limit = TRY(object.Int("limit"));
  envelope.account_uid = TRY(readText(object, "account_uid"));
  envelope.worker_id = TRY(readText(object, "worker_id"));
  envelope.session_owner = TRY(readText(object, "session_owner"));
  return envelope;
}

}  // namespace

std::optional<workerAdmissionErrorEnvelope> DecodeErrorEnvelope(std::string_view body) {
  base::Result<nlohmann::json> value = base::json::Parse(body);
  if (!value) return std::nullopt;
  base::Result<workerAdmissionErrorEnvelope> envelope = readEnvelope(*value);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

backendResponseError ResponseErrorFields(std::string_view method, std::string_view path, int status,
                                         std::string_view body,
                                         const workerAdmissionErrorEnvelope* envelope) {
  backendResponseError fields;
  fields.Method = std::string(method);
  fields.Path = std::string(path);
  fields.Status = status;
  // Detail prefers the envelope's detail, then its error, then the trimmed body; detail "" with
  // error "busy" gives "busy", and with no envelope the body is used.
  std::string_view candidates[3] = {{}, {}, base::TrimSpace(body)};
  if (envelope != nullptr) {
    fields.Code = std::string(base::TrimSpace(envelope->code));
    candidates[0] = base::TrimSpace(envelope->detail);
    candidates[1] = base::TrimSpace(envelope->error);
    fields.LogEpoch = envelope->log_epoch;
    fields.LatestSeq = envelope->latest_seq;
    fields.SessionOwner = std::string(base::TrimSpace(envelope->session_owner));
  }
  // The first non-empty candidate wins; when all three are empty, Detail keeps its default.
  for (std::string_view candidate : candidates) {
    if (candidate.empty()) continue;
    fields.Detail = std::string(candidate);
    break;
  }
  return fields;
}

}  // namespace workerhttp
