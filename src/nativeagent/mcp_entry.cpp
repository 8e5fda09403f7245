/*
 * Serialises an argv into a one-server MCP configuration object with the JSON writer.
 */
#include "nativeagent/mcp_entry.h"

#include "base/json/writer.h"

namespace nativeagent {

std::string claudeMCPConfig(const std::vector<std::string>& command) {
  base::json::Writer writer;
  writer.BeginObject().Key("mcpServers").BeginObject().Key("quorbel").BeginObject();
  // The args key is written before command so the output keeps keys in byte order.
  writer.Key("args").Strings(std::vector<std::string>(command.begin() + 1, command.end()));
  writer.Key("command").String(command.front());
  writer.EndObject().EndObject().EndObject();
  return writer.Take();
}

}  // namespace nativeagent
