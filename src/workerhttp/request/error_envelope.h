// The JSON object a backend sends with a non-2xx status, and the backendResponseError
// built from a failed reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "workerhttp/request/errors.h"

namespace workerhttp {

// Every key is optional; unknown keys are ignored.
struct workerAdmissionErrorEnvelope {
  std::string code;
  std::string error;
  std::string detail;
  std::optional<std::int64_t> log_epoch{};
  std::optional<std::int64_t> latest_seq{};
  std::optional<std::int64_t> limit{};
  std::string account_uid;
  std::string worker_id;
  std::string session_owner;
};

// The envelope of an error body, or nullopt when the body is not one JSON value that
// reads as the envelope (a member of the wrong type, a fraction for an integer).
// `null` reads as an empty envelope.
std::optional<workerAdmissionErrorEnvelope> DecodeErrorEnvelope(std::string_view body);

// The reply's failure: Code and SessionOwner trimmed, Detail the first non-blank of
// the trimmed "detail", "error" and body text. `envelope` is null when the body did
// not decode.
backendResponseError ResponseErrorFields(std::string_view method, std::string_view path, int status,
                                         std::string_view body,
                                         const workerAdmissionErrorEnvelope* envelope);

}  // namespace workerhttp
