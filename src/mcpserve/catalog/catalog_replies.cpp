/*
 * Reworks an endpoint's reply before the agent sees it, and the first case that applies wins. A
 * "media" list is saved as files, a media job is polled, and a "job_id" reply gets an error
 * summary or a hint; anything else passes unchanged. waitForMediaJob polls through handler.get,
 * using the handler's clock and poll interval, until the status leaves "running" or 360 s pass,
 * then saves the media. postprocessLeavesUnchanged predicts from the raw text whether any rework
 * can apply.
 */
#include "mcpserve/catalog/catalog_replies.h"

#include <array>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/concurrency/clock.h"
#include "base/json/reader.h"
#include "base/system/path.h"
#include "base/text/base64.h"
#include "base/text/strings.h"
#include "base/text/url_escape.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/catalog/catalog_values.h"
#include "mcpserve/files/safe_write.h"
#include "mcpserve/protocol/large_calls.h"

namespace mcpserve {
namespace {

using nlohmann::json;

// The deadline is checked only before each pause, so with the 8 s default poll interval the wait
// can run to about 368 s plus one request.
constexpr std::chrono::seconds kMediaJobWait{360};
// Saved media files are readable and writable by the owner only.
constexpr mode_t kMediaMode = 0600;

// The MIME type must match exactly, so a value with parameters such as "audio/wav; rate=8000"
// falls back to ".bin".
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kMediaExtensions = {{
    {"image/png", ".png"},
    {"image/jpeg", ".jpg"},
    {"image/webp", ".webp"},
    {"audio/mpeg", ".mp3"},
    {"audio/wav", ".wav"},
    {"audio/x-wav", ".wav"},
    {"audio/L16", ".wav"},
    {"video/mp4", ".mp4"},
}};

std::string_view mediaExtension(const std::string& mime) {
  for (const auto& [type, extension] : kMediaExtensions) {
    if (type == mime) return extension;
  }
  return ".bin";
}

// Copies "amount_cents" and "balance_cents" from `from` when it has them, null included.
void copyMediaAmounts(json& result, const json& from) {
  for (const char* key : {"amount_cents", "balance_cents"}) {
    // contains() then copy: a null is copied as null, and an absent key stays absent.
    if (from.contains(key)) result[key] = from[key];
  }
}

// amountsFrom is the reply itself, or the job's final state when media came from a job.
json savedMediaResult(const BackendHandler& handler, const json& items, const json& amountsFrom) {
  json result{{"paths", saveMedia(handler, items)}};
  copyMediaAmounts(result, amountsFrom);
  return result;
}

bool isMediaJob(const json& reply, std::string_view path) {
  if (!path.starts_with("/media/")) return false;
  // A job needs a non-null "id" as well as a path under "/media/".
  if (memberOrNull(reply, "id").is_null()) return false;
  std::string status = textMember(reply, "status");
  return status == "running" || status == "done" || status == "error";
}

base::Result<json> waitForMediaJob(BackendHandler& handler, const base::Context& ctx, json state) {
  base::Clock& clock = handler.clock();
  auto deadline = clock.SteadyNow() + kMediaJobWait;
  // A job that is already "done" or "error" skips the loop and is answered at once.
  while (textMember(state, "status") == "running" && clock.SteadyNow() < deadline) {
    // The pause holds no place among the large calls that a large first reply took.
    YieldLargeCall();
    TRY(clock.SleepFor(ctx, handler.mediaPollInterval()));
    // The id is read again from each new state and escaped on every round; if escaping fails, the
    // whole call fails.
    std::string id = TRY(base::EscapePathSegment(textForm(memberOrNull(state, "id"))));
    json next = TRY(handler.get(ctx, "/media/jobs/" + id));
    if (!next.is_object()) return base::Fail(base::New("media job response is not an object"));
    state = std::move(next);
  }
  std::string status = textMember(state, "status");
  if (status == "error") return json{{"error", memberOrNull(state, "error")}};
  // A timeout, or any other status such as one a poll newly reports, gives the hint with the job's
  // id.
  if (status != "done")
    return json{{"status", "running"},
                {"job_id", memberOrNull(state, "id")},
                {"note", "still generating; call again later"}};
  const json media = memberOrNull(state, "media");
  // Missing or empty media gives {"paths": []} rather than an error.
  if (!media.is_object() || media.empty()) return json{{"paths", json::array()}};
  // A single media object is wrapped in a list of one, so it is saved as "media.<ext>". The
  // amounts come from the final job state.
  return savedMediaResult(handler, json::array({media}), state);
}

json jobReply(json reply, std::string_view endpointID) {
  std::string status = textMember(reply, "status");
  if (status == "error")
    return json{{"error", memberOrNull(reply, "error")}, {"job_id", memberOrNull(reply, "job_id")}};
  // Any other status, such as "done", is returned as it came.
  if (status != "running") return reply;
  std::string note = "still running; call get_api_job(api_id, job_id";
  // For example, endpoint "gen" gives "still running; call get_api_job(api_id, job_id,
  // endpoint_id='gen') later".
  if (!endpointID.empty()) note += ", endpoint_id='" + std::string(endpointID) + "'";
  reply["note"] = note + ") later";
  return reply;
}

}  // namespace

base::Result<json> postprocessCatalog(BackendHandler& handler, const base::Context& ctx, json reply,
                                      std::string_view path, std::string_view endpointID) {
  if (!reply.is_object()) return reply;
  // A media list takes precedence over the job cases, even when the reply also has "id" or
  // "job_id".
  if (auto media = reply.find("media"); media != reply.end() && media->is_array())
    return savedMediaResult(handler, *media, reply);
  if (isMediaJob(reply, path)) return waitForMediaJob(handler, ctx, std::move(reply));
  // The job hint applies only when a request path was given.
  if (!path.empty() && !memberOrNull(reply, "job_id").is_null())
    return jobReply(std::move(reply), endpointID);
  return reply;
}

bool postprocessLeavesUnchanged(std::string_view replyText) {
  std::string_view text = base::TrimSpace(replyText);
  if (!text.starts_with('{')) return true;
  bool reworkable = false;
  // Text that does not walk is left to the parse, which tells what is wrong with it.
  base::Error walked =
      base::json::ForEachMember(text, [&](const std::string& key, std::string_view) {
        // This check is broader than postprocessCatalog. An "id" under a path outside "/media/"
        // still gives false, so the caller parses a reply that would in fact pass unchanged.
        reworkable = reworkable || key == "media" || key == "id" || key == "job_id";
        return base::Error();
      });
  // A text that fails the walk gives false, so the caller's parse can report the problem.
  return !walked && !reworkable;
}

json saveMedia(const BackendHandler& handler, const json& items) {
  json names = json::array();
  if (!items.is_array()) return names;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string data = textMember(items[i], "data");
    // Skipped items keep their position number. With two items where the first has no data, the
    // second is still saved as "media-2.<ext>".
    if (data.empty()) continue;
    auto bytes = base::Base64Decode(data, base::Base64Variant::Standard);
    if (!bytes) continue;
    // The name depends on the total number of items, not on how many are saved.
    std::string name = items.size() == 1 ? "media" : "media-" + std::to_string(i + 1);
    name += mediaExtension(textMember(items[i], "mime"));
    // A file that cannot be written is left out of the list; the others still count.
    if (safeWriteFile(base::JoinPath({handler.workDir(), name}), *bytes, kMediaMode)) continue;
    names.push_back(name);
  }
  return names;
}

}  // namespace mcpserve
