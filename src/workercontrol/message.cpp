#include "workercontrol/message.h"

#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace workercontrol {
namespace {

constexpr std::int64_t kLongestDeadlineMS = 120'000;

constexpr std::array<std::string_view, 5> kOperations = {"status", "prepare_drain", "commit_drain",
                                                         "abort_drain", "interrupt_for_update"};

base::Error readText(const base::json::ObjectReader& reader, std::string_view key,
                     std::string& out) {
  std::optional<std::string> value = TRY(reader.String(key));
  out = value.value_or("");
  return nullptr;
}

base::Error readInteger(const base::json::ObjectReader& reader, std::string_view key,
                        std::int64_t& out) {
  std::optional<std::int64_t> value = TRY(reader.Int(key));
  out = value.value_or(0);
  return nullptr;
}

}  // namespace

base::Result<message> decodeMessage(std::string_view line) {
  nlohmann::json value = TRY(base::json::Parse(line));
  base::json::ObjectReader reader = TRY(base::json::ObjectReader::From(value));
  message request;
  TRY(readInteger(reader, "protocol_version", request.ProtocolVersion));
  TRY(readText(reader, "request_id", request.RequestID));
  TRY(readText(reader, "transition_id", request.TransitionID));
  TRY(readText(reader, "operation", request.Operation));
  TRY(readText(reader, "expected_runtime_id", request.ExpectedRuntimeID));
  TRY(readInteger(reader, "deadline_unix_ms", request.DeadlineUnixMS));
  TRY(readText(reader, "nonce", request.Nonce));
  return request;
}

bool meetsFieldRules(const message& request, base::Time now) {
  std::int64_t nowMS = base::UnixMilli(now);
  return request.ProtocolVersion == kProtocolVersion && !request.RequestID.empty() &&
         !request.TransitionID.empty() && !request.ExpectedRuntimeID.empty() &&
         request.DeadlineUnixMS > nowMS && request.DeadlineUnixMS - nowMS <= kLongestDeadlineMS;
}

bool knownOperation(std::string_view operation) {
  for (std::string_view known : kOperations)
    if (operation == known) return true;
  return false;
}

std::string fingerprint(const message& request) {
  base::json::Writer writer;
  writer.BeginObject();
  writer.Key("protocol_version").Int(request.ProtocolVersion);
  writer.Key("request_id").String(request.RequestID);
  writer.Key("transition_id").String(request.TransitionID);
  writer.Key("operation").String(request.Operation);
  writer.Key("expected_runtime_id").String(request.ExpectedRuntimeID);
  writer.Key("deadline_unix_ms").Int(request.DeadlineUnixMS);
  writer.Key("nonce").String(request.Nonce);
  writer.EndObject();
  return base::SHA256Hex(writer.Bytes());
}

}  // namespace workercontrol
