/*
 * Assembles the agent's argument list from Options and encodes one prompt as a stream-json input
 * line. buildCommand resolves the executable, adds the fixed flags and then each non-empty option,
 * and rejects any argument that holds a NUL. inputFrame writes the user message object and ends it
 * with a line feed.
 */
#include "velmorrow/claude/stream/command.h"

#include "base/json/writer.h"
#include "base/processes/spawn.h"
#include "base/sprintf.h"
#include "velmorrow/claude/stream/errors.h"

namespace velmorrow::claude::stream {

base::Result<std::vector<std::string>> buildCommand(const Options& options) {
  std::string executable = options.Executable;
  if (executable.empty()) {
    // The search path is used only when Executable is empty; a given path is kept as it stands,
    // without checks.
    base::Result<std::string> found = base::LookPath("claude");
    if (!found)
      return base::Fail(base::Errorf("%w: executable is not installed", ErrInvalidOptions));
    executable = *found;
  }
  std::vector<std::string> command = {
      executable,        "-p",          "--input-format",         "stream-json",
      "--output-format", "stream-json", "--replay-user-messages", "--verbose"};
  auto addOption = [&command](const char* flag, const std::string& value) {
    // An empty value adds neither the flag nor its value, so an empty Model leaves out --model
    // entirely.
    if (value.empty()) return;
    command.push_back(flag);
    command.push_back(value);
  };
  addOption("--model", options.Model);
  addOption("--effort", options.Effort);
  addOption("--resume", options.ResumeSessionID);
  if (options.Dangerous) command.push_back("--dangerously-skip-permissions");
  addOption("--append-system-prompt", options.SystemPrompt);
  command.insert(command.end(), options.ExtraArgs.begin(), options.ExtraArgs.end());
  // Checked last, so ExtraArgs and the resolved executable are covered too.
  for (const std::string& arg : command) {
    if (arg.find('\0') != std::string::npos) {
      return base::Fail(base::Errorf("%w: argument contains NUL", ErrInvalidOptions));
    }
  }
  return command;
}

std::string inputFrame(std::string_view sessionID, std::string_view prompt) {
  base::json::Writer writer;
  writer.BeginObject().Key("message").BeginObject().Key("content").BeginArray();
  writer.BeginObject().Key("text").String(prompt).Key("type").String("text").EndObject();
  writer.EndArray().Key("role").String("user").EndObject();
  writer.Key("parent_tool_use_id").Null();
  writer.Key("session_id").String(sessionID);
  writer.Key("type").String("user").EndObject();
  // The line feed ends the frame, since the agent reads its input as JSON lines.
  return writer.Take() + "\n";
}

}  // namespace velmorrow::claude::stream
