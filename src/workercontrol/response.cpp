/*
 * Builds both response envelopes with the streaming writer. Keys are emitted in call order, so
 * these call sequences set the sorted key order themselves.
 */
#include "workercontrol/response.h"

#include <nlohmann/json.hpp>

#include "base/json/writer.h"

namespace workercontrol {

std::string rejectionResponse(std::string_view text) {
  base::json::Writer writer;
  writer.BeginObject().Key("error").String(text).Key("ok").Bool(false).EndObject();
  return writer.Take();
}

std::string successResponse(const nlohmann::json& reply) {
  base::json::Writer writer;
  writer.BeginObject().Key("ok").Bool(true).Key("replayed").Bool(false);
  writer.Key("result").Value(reply).EndObject();
  return writer.Take();
}

}  // namespace workercontrol
