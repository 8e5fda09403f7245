// JSON-RPC records. Members are read from their raw spans so the id goes back byte for
// byte as the client sent it; the last of duplicate members wins.
#include "mcpserve/protocol/rpc.h"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text/strings.h"

namespace mcpserve {
namespace {

const base::Error kNotRequest = base::Sentinel("not a request record");

// Whether a checked JSON value is a string that reads as its text between the quotes, as
// "jsonrpc" and method names always do.
bool plainString(std::string_view raw) {
  return raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' &&
         std::all_of(raw.begin() + 1, raw.end() - 1, [](char c) {
           auto byte = static_cast<unsigned char>(c);
           return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
         });
}

// A member that must be text; null reads as empty.
base::Result<std::string> rawTextMember(std::string_view raw) {
  if (plainString(raw)) return std::string(raw.substr(1, raw.size() - 2));
  auto value = TRY(base::json::Parse(raw));
  if (value.is_null()) return std::string();
  if (!value.is_string()) return base::Fail(kNotRequest);
  return value.get<std::string>();
}

// Whether an id's text holds bytes that are not UTF-8, which only a string can hold.
bool invalidUTF8(std::string_view rawID) {
  bool plain = std::all_of(rawID.begin(), rawID.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return !plain && base::DropInvalidUTF8(rawID).size() != rawID.size();
}

base::json::Writer& writeID(base::json::Writer& writer, std::string_view rawID) {
  if (rawID.empty()) return writer.Null();
  if (!invalidUTF8(rawID)) return writer.Raw(rawID);
  // The reader took each bad byte for U+FFFD; the id goes back as it was read.
  auto decoded = base::json::Parse(rawID);
  if (!decoded || !decoded->is_string()) return writer.Null();
  return writer.String(decoded->get<std::string>());
}

base::json::Writer& beginFrame(base::json::Writer& writer, std::string_view rawID) {
  writer.BeginObject().Key("jsonrpc").String("2.0").Key("id");
  return writeID(writer, rawID);
}

// The id of a frame too deep to read, when it is one an answer can carry: a string or
// a number, checked on its own.
std::string idOfDeepFrame(std::string_view frame) {
  std::optional<std::string_view> id = base::json::TopLevelMemberText(frame, "id");
  if (!id || id->empty() || !base::json::Valid(*id)) return "";
  char first = id->front();
  if (first != '"' && first != '-' && (first < '0' || first > '9')) return "";
  return std::string(*id);
}

std::string endFrame(base::json::Writer& writer) { return writer.EndObject().Take() + "\n"; }

}  // namespace

std::string frameTooDeepError::message() const { return base::json::ErrTooDeep.message(); }

std::vector<base::Error> frameTooDeepError::Unwrap() const { return {base::json::ErrTooDeep}; }

base::Result<rpcRequest> parseRequest(std::string_view frame) {
  rpcRequest request;
  if (base::TrimSpace(frame) == "null") return request;
  // A number too large for a double is JSON all the same; the frame is answered, and what
  // reads the number says what it makes of it.
  auto members = base::json::RawMemberViews(frame, base::json::HugeNumbers::Allowed);
  if (!members && base::Is(members.error(), base::json::ErrTooDeep))
    return base::Fail(base::Error(std::make_shared<frameTooDeepError>(idOfDeepFrame(frame))));
  if (!members) return base::Fail(members.error());
  for (const auto& [key, raw] : *members) {
    if (key == "jsonrpc") request.jsonrpc = TRY(rawTextMember(raw));
    if (key == "method") request.method = TRY(rawTextMember(raw));
    if (key == "id") request.id = base::TrimSpace(raw);
    if (key == "params") request.params = base::TrimSpace(raw);
  }
  return request;
}

rpcRequest rebaseRequest(rpcRequest request, std::string_view from, std::string_view to) {
  auto moved = [&](std::string_view span) {
    if (span.empty()) return std::string_view();
    return to.substr(static_cast<std::size_t>(span.data() - from.data()), span.size());
  };
  if (request.id) request.id = moved(*request.id);
  request.params = moved(request.params);
  return request;
}

std::string_view requestKey(std::string_view rawID) {
  std::string_view key = base::TrimSpace(rawID);
  if (key == "null") return "";
  return key;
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

std::string toolCallFrame(std::string_view rawID, std::string_view text, bool isError,
                          std::string_view encodedStructuredContent) {
  base::json::Writer writer;
  beginFrame(writer, rawID).Key("result").BeginObject().Key("content").BeginArray();
  writer.BeginObject().Key("type").String("text").Key("text").String(text).EndObject();
  writer.EndArray();
  if (!encodedStructuredContent.empty())
    writer.Key("structuredContent").Raw(encodedStructuredContent);
  writer.Key("isError").Bool(isError).EndObject();
  return endFrame(writer);
}

}  // namespace mcpserve
