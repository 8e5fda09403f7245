// What the server calls to run a tool, and the forms a tool's result may take.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"
#include "base/result.h"

namespace mcpserve {

// A tool name as the handler receives it.
using Operation = std::string;

// A tool's result: nothing, raw JSON text, a plain text, or a JSON value. Move-only.
class ToolResult {
 public:
  enum class Kind { Null, RawJSON, Text, Value };

  static ToolResult Null();
  // JSON text handed back as received; re-indented when shown, kept as is when invalid.
  static ToolResult RawJSON(std::string json);
  // A text shown unchanged, not JSON-quoted.
  static ToolResult Text(std::string text);
  static ToolResult Value(nlohmann::json value);
  // A value that reports the call's own failure in the tool's result form (a tunnel that
  // could not start): answered as it is even when the call's context has ended, where any
  // other result gives way to the context's reason, which would hide what went wrong.
  static ToolResult FailureReport(nlohmann::json value);

  ToolResult(ToolResult&&) noexcept;
  ToolResult& operator=(ToolResult&&) noexcept;
  ~ToolResult();

  Kind kind() const { return kind_; }
  // The text of RawJSON and Text results; empty otherwise.
  const std::string& text() const { return text_; }
  // The value of a Value result; nullptr otherwise.
  const nlohmann::json* value() const { return value_.get(); }
  bool reportsFailure() const { return reportsFailure_; }

 private:
  ToolResult(Kind kind, std::string text, std::unique_ptr<nlohmann::json> value);
  Kind kind_;
  std::string text_;
  std::unique_ptr<nlohmann::json> value_;
  bool reportsFailure_ = false;
};

// Runs tools for the server. Invoke is called on the server's request threads, several at
// once, each with a context that ends at the call's deadline or when the client cancels;
// it should return promptly once that context is done. A throwing Invoke is answered as a
// handler fault and the server goes on.
class Handler {
 public:
  virtual ~Handler() = default;
  // `arguments` is the call's JSON object text, already checked against the tool's schema.
  // It is the handler's own: one that has read all it needs of a large text may free it
  // before the call waits on a peer.
  virtual base::Result<ToolResult> Invoke(const base::Context& ctx, const Operation& name,
                                          std::string arguments) = 0;
};

// The most bytes a tool's answer may have, the size of the largest frame a client may
// send: an answer is kept whole in memory, several times over while its frame is built.
// The server holds every answer frame of `tools/call` to it as sent (the echoed id aside,
// which is the client's own), success or failure: escaping can make a text six times
// longer.
inline constexpr std::size_t kMaxAnswerBytes = 8 << 20;
// "tool answer exceeds the 8388608-byte limit".
extern const base::Error errAnswerTooLong;

// The text a tool result is shown as: "null"; raw JSON re-indented (unchanged when it is not
// JSON); a text unchanged; a value as two-blank-indented JSON with object keys in byte
// order and <, > and & left as they are. Fails with "tool answer exceeds the 8388608-byte
// limit" for a longer text, found without making it whole.
base::Result<std::string> renderToolResult(const ToolResult& result);

}  // namespace mcpserve
