// The JSON-RPC 2.0 records of the server's wire: one request read from a frame, and the
// response frames written back. Ids and params are kept as the exact text received.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mcpserve {

// The spans point into the frame it was read from, which must outlive it.
struct rpcRequest {
  std::string jsonrpc;
  std::optional<std::string_view> id;  // Raw JSON text as received; nullopt when absent.
  std::string method;
  std::string_view params;  // Raw JSON text, checked as part of the frame; empty when absent.
};

// The request with its spans moved from the frame `from` into `to`, a copy of its bytes.
rpcRequest rebaseRequest(rpcRequest request, std::string_view from, std::string_view to);

// parseRequest's failure for a frame nested deeper than the JSON reader accepts. The id is
// read from the top of the frame, so the client still hears which request was refused.
class frameTooDeepError final : public base::ErrorDetail {
 public:
  explicit frameTooDeepError(std::string id) : ID(std::move(id)) {}
  std::string message() const override;  // The reader's: "json: exceeded max depth of 512".
  std::vector<base::Error> Unwrap() const override;  // base::json::ErrTooDeep.

  std::string ID;  // Raw text as received when it is a string or a number; empty otherwise.
};

// Reads one frame as a request, checking its JSON once: the params span it keeps is known
// valid, though it may hold numbers beyond a double's range (base::json::HugeNumbers), which
// the grammar allows. Nothing of the frame is copied but "jsonrpc" and "method". Fails when
// the frame is not one JSON object (top-level null reads as an empty request) or "jsonrpc" or
// "method" is neither text nor null; with frameTooDeepError when it nests too deep.
base::Result<rpcRequest> parseRequest(std::string_view frame);

// The key a request is tracked under for cancellation: the raw id without surrounding
// white space, a span of `rawID`; empty for an absent id or null.
std::string_view requestKey(std::string_view rawID);

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kInvalidParams = -32602;
constexpr int kHandlerFailed = -32000;
constexpr int kServerBusy = -32001;

// Response frames, each compact JSON with a final line feed. `rawID` empty writes null; an
// id goes back byte for byte, but for a string holding invalid UTF-8, which is written
// escaped so that the answer line stays valid UTF-8.
std::string resultFrame(std::string_view rawID, std::string_view encodedResult);
std::string errorFrame(std::string_view rawID, int code, std::string_view message);
// The answer to `shutdown`: "jsonrpc" and "id" only.
std::string bareFrame(std::string_view rawID);

// Encoded result.
std::string initializeResult(std::string_view protocolVersion);
// The answer frame of a `tools/call`, written in one pass; "structuredContent" (an encoded
// object) is written only when given.
std::string toolCallFrame(std::string_view rawID, std::string_view text, bool isError,
                          std::string_view encodedStructuredContent = "");

}  // namespace mcpserve
