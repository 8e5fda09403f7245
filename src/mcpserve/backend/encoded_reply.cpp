#include "mcpserve/backend/encoded_reply.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text/strings.h"
#include "mcpserve/protocol/peer_json.h"

namespace mcpserve {
namespace {

// Below this depth containers are walked a member at a time; deeper ones are parsed whole,
// which bounds the walk's stack and its rescans of nested text, and costs little: a value
// that deep is a small part of any reply.
constexpr int kWalkedDepth = 16;

constexpr base::json::WriteOptions kReplyForm{.EscapeHTML = false};

// Text the writer writes back unchanged: a string of printable ASCII without escapes, or a
// short integer without a sign.
bool writtenAsIs(std::string_view token) {
  if (token == "true" || token == "false" || token == "null") return true;
  if (token.size() >= 2 && token.front() == '"' && token.back() == '"') {
    return std::all_of(token.begin() + 1, token.end() - 1,
                       [](char c) { return c >= 0x20 && c <= 0x7e && c != '\\' && c != '"'; });
  }
  return !token.empty() && token.size() <= 18 && (token[0] != '0' || token.size() == 1) &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Error appendWhole(std::string_view value, std::string& out) {
  nlohmann::json parsed = TRY(base::json::Parse(value, kPeerJSON));
  out += base::json::Encode(parsed, kReplyForm);
  return nullptr;
}

base::Error appendEncoded(std::string_view value, std::string& out, int depth);

base::Error appendArray(std::string_view value, std::string& out, int depth) {
  out += '[';
  bool first = true;
  TRY(base::json::ForEachElement(value, [&](std::string_view element) {
    if (!first) out += ',';
    first = false;
    return appendEncoded(element, out, depth + 1);
  }));
  out += ']';
  return nullptr;
}

base::Error appendObject(std::string_view value, std::string& out, int depth) {
  std::vector<std::pair<std::string, std::string_view>> members;
  TRY(base::json::ForEachMember(value, [&](const std::string& key, std::string_view member) {
    members.emplace_back(key, member);
    return base::Error();
  }));
  // Stable, so that of members of one name the last received stays last.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (!first) out += ',';
    first = false;
    out += base::json::Encode(nlohmann::json(members[i].first), kReplyForm);
    out += ':';
    TRY(appendEncoded(members[i].second, out, depth + 1));
  }
  out += '}';
  return nullptr;
}

base::Error appendEncoded(std::string_view value, std::string& out, int depth) {
  std::string_view token = base::TrimSpace(value);
  if (token.empty()) return appendWhole(token, out);
  if ((token.front() == '[' || token.front() == '{') && depth >= kWalkedDepth)
    return appendWhole(token, out);
  if (token.front() == '[') return appendArray(token, out, depth);
  if (token.front() == '{') return appendObject(token, out, depth);
  if (writtenAsIs(token)) {
    out += token;
    return nullptr;
  }
  return appendWhole(token, out);
}

}  // namespace

std::optional<std::string> EncodedReplyText(std::string_view text) {
  // The refusals Parse makes up front, then the check that every value parses.
  if (text.starts_with("\xEF\xBB\xBF") || base::json::CheckSize(text, kPeerJSON) ||
      !base::json::Valid(text))
    return std::nullopt;
  std::string out;
  out.reserve(text.size());
  if (appendEncoded(text, out, 0)) return std::nullopt;
  return out;
}

}  // namespace mcpserve
