// JSON-RPC records. Members are read from their raw spans so the id goes back byte for
// byte as the client sent it; the last of duplicate members wins.
#include "mcpserve/protocol/rpc.h"

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text/strings.h"

namespace mcpserve {
namespace {

const base::Error kNotRequest = base::Sentinel("not a request record");

// A member that must be text; null reads as empty.
base::Result<std::string> rawTextMember(std::string_view raw) {
  auto value = TRY(base::json::Parse(raw));
  if (value.is_null()) return std::string();
  if (!value.is_string()) return base::Fail(kNotRequest);
  return value.get<std::string>();
}

base::json::Writer& beginFrame(base::json::Writer& writer, std::string_view rawID) {
  return writer.BeginObject().Key("jsonrpc").String("2.0").Key("id").Raw(
      rawID.empty() ? std::string_view("null") : rawID);
}

std::string endFrame(base::json::Writer& writer) { return writer.EndObject().Take() + "\n"; }

}  // namespace

base::Result<rpcRequest> parseRequest(std::string_view frame) {
  rpcRequest request;
  if (base::TrimSpace(frame) == "null") return request;
  auto members = TRY(base::json::RawMembers(frame));
  for (auto& [key, raw] : members) {
    if (key == "jsonrpc") request.jsonrpc = TRY(rawTextMember(raw));
    if (key == "method") request.method = TRY(rawTextMember(raw));
    if (key == "id") request.id = std::string(base::TrimSpace(raw));
    if (key == "params") request.params = std::string(base::TrimSpace(raw));
  }
  return request;
}

std::string requestKey(std::string_view rawID) {
  std::string_view key = base::TrimSpace(rawID);
  if (key == "null") return "";
  return std::string(key);
}

std::string resultFrame(std::string_view rawID, std::string_view encodedResult) {
  base::json::Writer writer;
  beginFrame(writer, rawID).Key("result").Raw(encodedResult);
  return endFrame(writer);
}

std::string errorFrame(std::string_view rawID, int code, std::string_view message) {
  base::json::Writer writer;
  beginFrame(writer, rawID).Key("error").BeginObject();
  writer.Key("code").Int(code).Key("message").String(message).Key("data").String("");
  writer.EndObject();
  return endFrame(writer);
}

std::string bareFrame(std::string_view rawID) {
  base::json::Writer writer;
  beginFrame(writer, rawID);
  return endFrame(writer);
}

std::string initializeResult(std::string_view protocolVersion) {
  base::json::Writer writer;
  writer.BeginObject().Key("protocolVersion").String(protocolVersion);
  writer.Key("capabilities").BeginObject();
  writer.Key("experimental").BeginObject().EndObject();
  writer.Key("prompts").BeginObject().Key("listChanged").Bool(false).EndObject();
  writer.Key("resources").BeginObject().Key("subscribe").Bool(false);
  writer.Key("listChanged").Bool(false).EndObject();
  writer.Key("tools").BeginObject().Key("listChanged").Bool(false).EndObject();
  writer.EndObject();
  writer.Key("serverInfo").BeginObject().Key("name").String("quorbel");
  writer.Key("version").String("1.26.0").EndObject();
  return writer.EndObject().Take();
}

std::string toolCallResult(std::string_view text, bool isError,
                           std::string_view encodedStructuredContent) {
  base::json::Writer writer;
  writer.BeginObject().Key("content").BeginArray();
  writer.BeginObject().Key("type").String("text").Key("text").String(text).EndObject();
  writer.EndArray();
  if (!encodedStructuredContent.empty())
    writer.Key("structuredContent").Raw(encodedStructuredContent);
  writer.Key("isError").Bool(isError);
  return writer.EndObject().Take();
}

}  // namespace mcpserve
