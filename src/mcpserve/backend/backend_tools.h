// The shape of the tools the backend handler runs: one call as a tool gets it, a tool's
// handler, and the lookup by name the handler is built with (mcpserve/tool_table.h).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"
#include "base/result.h"
#include "mcpserve/protocol/handler.h"

namespace mcpserve {

class BackendHandler;

// One call as a tool's handler gets it.
struct ToolInvocation {
  const std::string& name;
  // Always an object, holding the members of the call's arguments that the tool reads
  // (BackendTool::members) and no others. The handler's own: it may take parts out that it
  // reads no further, so that a large member is never held twice.
  nlohmann::json& arguments;
  // The arguments as received: a JSON object already checked whole (or blank, or "null"),
  // for a tool that reads a large member from its text instead of having it built; empty
  // for a tool that reads none (BackendTool::textMembers). The handler's own: a tool that
  // has read all it needs of it may free it, so that a call waiting on the backend does not
  // hold megabytes it reads no more.
  std::string& text;
};

using BackendToolRun = base::Result<ToolResult> (*)(BackendHandler& handler,
                                                    const base::Context& ctx,
                                                    const ToolInvocation& call);

struct BackendTool {
  std::string_view name;
  BackendToolRun run;  // Never null.
  // Every top-level member of the arguments that `run` reads. Only these are built; the
  // others are checked with the rest of the text and dropped, as a client may send
  // megabytes of members that no tool looks at.
  std::span<const std::string_view> members;
  // Those of `members` that `run` reads from ToolInvocation::text itself, as far as it needs
  // them: they are not built.
  std::span<const std::string_view> textMembers = {};
};

// The entry whose name equals `name` exactly, or nullptr.
using BackendToolLookup = const BackendTool* (*)(std::string_view name);

// {"ok": false, "error": message}: how the tools answer a call they refuse.
ToolResult refusedResult(std::string_view message);

}  // namespace mcpserve
