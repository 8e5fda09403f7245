/*
 * Parses and builds scripted faults and decides which one a request meets. Fault::FromJSON turns a
 * test's JSON object into a Fault, StatusFault builds an error-envelope reply, and
 * RouteMatch::Matches compares a method and path with a pattern. FaultScript keeps the faults in
 * the order added behind one mutex. The server calls Take once per request, which spends one use
 * of the first live match and logs it as a hit, while the test adds faults, clears them and reads
 * the hits.
 */
#include "support/fake_backend/faults.h"

#include <map>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/sprintf.h"
#include "support/fake_backend/route_table.h"

namespace fakebackend {
namespace {

// Maps a kind name to its enum. Any other text, including the empty one that a missing "kind"
// yields, fails with an error naming it.
base::Result<FaultKind> kindNamed(std::string_view name) {
  static const std::map<std::string_view, FaultKind> kKinds = {
      {"drop", FaultKind::Drop},
      {"status", FaultKind::Status},
      {"delay", FaultKind::Delay},
      {"oversized", FaultKind::Oversized},
      {"redirect", FaultKind::Redirect},
      {"cut", FaultKind::Cut},
      {"lost_reply", FaultKind::LostReply},
  };
  auto found = kKinds.find(name);
  if (found == kKinds.end()) return base::Fail(base::Errorf("unknown fault kind %q", name));
  return found->second;
}

// "body" may be a text (sent as is) or any other JSON value (sent encoded).
std::string bodyText(const nlohmann::json* body) {
  if (body == nullptr) return {};
  if (body->is_string()) return body->get<std::string>();
  return body->dump();
}

}  // namespace

base::Result<Fault> Fault::FromJSON(const nlohmann::json& value) {
  base::json::ObjectReader object = TRY(base::json::ObjectReader::From(value));
  TRY(object.RefuseUnknown({"kind", "status", "body", "content_type", "delay_ms", "size",
                            "location", "retry_after", "header_bytes", "times"}));
  Fault fault;
  // A missing "kind" becomes "", which kindNamed rejects, so every fault object needs one.
  std::string kind = TRY(object.String("kind")).value_or("");
  fault.Kind = TRY(kindNamed(kind));
  // Each absent key keeps the Fault default, so a bare {"kind":"status"} gives status 500 with an
  // empty JSON-typed body, and "times" falls back to 1, a single use.
  fault.Status = static_cast<int>(TRY(object.Int("status")).value_or(fault.Status));
  fault.Body = bodyText(object.Find("body"));
  fault.ContentType = TRY(object.String("content_type")).value_or(fault.ContentType);
  fault.Delay = std::chrono::milliseconds(TRY(object.Int("delay_ms")).value_or(0));
  fault.Size = TRY(object.Int("size")).value_or(0);
  fault.Location = TRY(object.String("location")).value_or("");
  fault.RetryAfter = TRY(object.String("retry_after")).value_or("");
  fault.HeaderBytes = TRY(object.Int("header_bytes")).value_or(0);
  fault.Times = static_cast<int>(TRY(object.Int("times")).value_or(1));
  return fault;
}

Fault StatusFault(int status, std::string_view code, std::string_view detail) {
  Fault fault;
  fault.Status = status;
  fault.Body = ErrorEnvelope(code, detail).dump();
  return fault;
}

bool RouteMatch::Matches(std::string_view method, std::string_view path) const {
  if (!Method.empty() && Method != method) return false;
  std::string_view pattern = Path;
  for (;;) {
    const std::size_t star = pattern.find("/*/");
    if (star == std::string_view::npos) {
      if (pattern.ends_with('*')) return path.starts_with(pattern.substr(0, pattern.size() - 1));
      return pattern == path;
    }
    // The text before the "*" segment, then any one segment of the path.
    if (path.substr(0, star + 1) != pattern.substr(0, star + 1)) return false;
    const std::size_t segmentEnd = path.find('/', star + 1);
    if (segmentEnd == std::string_view::npos || segmentEnd == star + 1) return false;
    pattern.remove_prefix(star + 2);
    path.remove_prefix(segmentEnd);
  }
}

void FaultScript::Add(RouteMatch match, Fault fault) {
  std::lock_guard lock(mu_);
  entries_.push_back({std::move(match), std::move(fault)});
}

std::optional<Fault> FaultScript::Take(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  for (entry& candidate : entries_) {
    // A Times of 0 never runs out. Otherwise an entry stops matching after Times uses, and a later
    // entry for the same route can then apply.
    bool spent = candidate.fault.Times > 0 && candidate.used >= candidate.fault.Times;
    if (spent || !candidate.match.Matches(method, path)) continue;
    ++candidate.used;
    // Each hit keeps its own copy of the fault as applied, stamped with wall-clock time.
    hits_.push_back({std::string(method), std::string(path), candidate.fault,
                     std::chrono::system_clock::now()});
    return candidate.fault;
  }
  return std::nullopt;
}

void FaultScript::Clear() {
  std::lock_guard lock(mu_);
  // Only the faults go; the hits recorded so far stay readable through Hits.
  entries_.clear();
}

std::vector<FaultHit> FaultScript::Hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

}  // namespace fakebackend
