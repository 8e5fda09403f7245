// What call_api and get_api_job make of an endpoint's reply before the agent sees it:
// generated media saved as files in the work directory, a media job waited for, a
// running job given a hint to ask again.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"
#include "base/result.h"

namespace mcpserve {

class BackendHandler;

// The reply as the agent receives it, made from the reply itself (never a copy of it), given
// the request path (before any job id was added) and the endpoint id:
// - a "media" list: its items saved (saveMedia), {"paths": [...]} and the reply's
//   "amount_cents" and "balance_cents" when present;
// - under "/media/", a reply with an "id" and a "status" of "running", "done" or "error":
//   the job polled every media poll interval while running (at most 360 s, and never past
//   ctx), then its media saved, its "error", or {"status": "running", "job_id", "note"};
// - a "job_id" reply: {"error", "job_id"} for status "error", the reply with a "note"
//   naming get_api_job for "running";
// - anything else unchanged.
// Fails when the wait ends with ctx ("context canceled", "context deadline exceeded"), when
// a poll fails or its reply is no object ("media job response is not an object"), or when
// the job id is not usable as a path segment.
base::Result<nlohmann::json> postprocessCatalog(BackendHandler& handler, const base::Context& ctx,
                                                nlohmann::json reply, std::string_view path,
                                                std::string_view endpointID);

// Whether postprocessCatalog gives the reply with this text unchanged, told without parsing
// it: true unless it is an object with a member named "media", "id" or "job_id".
bool postprocessLeavesUnchanged(std::string_view replyText);

// Writes each media item whose "data" is non-empty padded standard base64 into the work
// directory as "media.<ext>" (a list of one) or "media-<position from 1>.<ext>", the
// extension told by its "mime", and gives the names written. Items that cannot be decoded
// or written are left out, their numbers unused.
nlohmann::json saveMedia(const BackendHandler& handler, const nlohmann::json& items);

}  // namespace mcpserve
