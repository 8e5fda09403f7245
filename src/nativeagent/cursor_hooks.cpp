/*
 * Runs a loopback HTTP listener for the Cursor agent's hook callbacks and passes each accepted
 * callback on to the transport client. New makes a random hex token, starts the server, and gives
 * it two handlers: refusal runs on each request head and handle runs on each full request.
 * environment binds the bridge to a session ID and hands the agent the URL and token, and
 * setClient supplies the client that the callbacks reach. A callback passes only if it is a POST
 * with the bearer token, decodes to the exact four-member shape, and names this provider and the
 * bound session. SessionStart, UserPromptSubmit and Stop are forwarded, and the three tool events
 * are answered as allowed without being forwarded.
 */
#include "nativeagent/cursor_hooks.h"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/system/log.h"
#include "base/system/os_error.h"
#include "base/system/sodium.h"
#include "base/text/hex.h"
#include "base/text/strings.h"
#include "velmorrow/cursor/pty/client.h"

namespace nativeagent {
namespace {

namespace json = base::json;

// 32 random bytes become a 64-character hex token.
constexpr std::size_t kTokenBytes = 32;
// 1 << 20 is 1 MiB and is given to the server as MaxBodyBytes; readHook turns a request flagged
// BodyTooLarge into an error.
constexpr std::size_t kMaxBodyBytes = 1 << 20;
constexpr std::chrono::seconds kHeaderTimeout{3};
// A hook is small and comes from a process on this machine: all of it, head and body,
// arrives well within this, and a peer that sends it slower only holds its connection
// this long.
constexpr std::chrono::seconds kRequestTimeout{5};
constexpr std::string_view kProvider = "cursor-agent";
// The body of every 200 answer, sent as application/json.
constexpr std::string_view kAllowed = "{\"allowed\":true}";

// One hook callback: exactly these four members.
struct cursorHookRequest {
  std::string Event;
  std::string Provider;
  std::string SessionID;
  nlohmann::json Payload;
};

// A decoder that maps the JSON keys onto the struct; any key outside these four fails the decode.
constexpr auto kHookRequestJSON = json::Object<cursorHookRequest>()
                                      .Field("event", &cursorHookRequest::Event)
                                      .Field("provider", &cursorHookRequest::Provider)
                                      .Field("session_id", &cursorHookRequest::SessionID)
                                      .Field("payload", &cursorHookRequest::Payload)
                                      .RefusingUnknown();

// The variable is read on every call rather than cached, and only the exact value "1" turns the
// logs on; "true" or "yes" leaves them off.
bool debugging() {
  const char* value = std::getenv("QUORBEL_NATIVE_HOOK_DEBUG");
  return value != nullptr && std::string_view(value) == "1";
}

// Builds a response whose content type defaults to UTF-8 plain text; handle passes JSON only for
// the allowed answer.
loopbackHTTPResponse answer(int status, std::string_view text,
                            const char* type = "text/plain; charset=utf-8") {
  return {status, type, std::string(text)};
}

// The decoded callback. A payload that is null or absent reads as an empty object.
base::Result<cursorHookRequest> decodeHook(const nlohmann::json& value) {
  cursorHookRequest hook = TRY(kHookRequestJSON.Decode(value));
  if (hook.Payload.is_null()) hook.Payload = nlohmann::json::object();
  // A payload of any other type, such as an array or a string, is refused here even though the
  // shape itself decoded.
  if (!hook.Payload.is_object())
    return base::Fail(base::New("json: field \"payload\": want an object"));
  return hook;
}

const base::Error errTrailingData = base::Sentinel("data after the Cursor hook");

// The callback in the body: over 1 MiB, bad JSON, another shape, or errTrailingData.
base::Result<cursorHookRequest> readHook(const loopbackHTTPRequest& request) {
  // This is checked before parsing, so an oversized body is refused by its flag whatever it holds.
  if (request.BodyTooLarge) return base::Fail(base::New("http: request body too large"));
  base::Result<nlohmann::json> value = json::Parse(request.Body);
  if (value) return decodeHook(*value);
  // The second, lenient parse only sorts the failure. If the body parses once trailing data is
  // allowed, it held a valid JSON value followed by more, and errTrailingData is returned;
  // otherwise the strict parser's error is returned.
  if (json::Parse(request.Body, {.AllowTrailingData = true})) return base::Fail(errTrailingData);
  return base::Fail(value.error());
}

base::Result<std::string> newToken() {
  // libsodium must be initialised before randombytes_buf, and a failure here ends New before any
  // listener exists.
  TRY(base::InitSodium());
  std::string bytes(kTokenBytes, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  std::string token = base::HexEncode(bytes);
  // The raw bytes are wiped once they are hex-encoded.
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

}  // namespace

base::Result<std::unique_ptr<cursorHookBridge>> cursorHookBridge::New() {
  // The token first: without one there is no listener to undo.
  base::Result<std::string> token = newToken();
  if (!token) return base::Fail(base::Errorf("create Cursor native hook token: %w", token.error()));
  auto bridge = std::unique_ptr<cursorHookBridge>(new cursorHookBridge(*token));
  // The constructor keeps the token inside secret values, so this plain copy is wiped straight
  // away.
  sodium_memzero(token->data(), token->size());
  // The handlers capture a raw pointer. server_ is the bridge's last member and is closed in the
  // destructor, so it stops serving before the rest of the bridge it points to is destroyed.
  cursorHookBridge* serving = bridge.get();
  auto server = loopbackHTTPServer::Listen(
      {.ReadTimeout = kHeaderTimeout,
       .RequestTimeout = kRequestTimeout,
       .MaxBodyBytes = kMaxBodyBytes,
       .CheckHead = [serving](const loopbackHTTPRequest& head) { return serving->refusal(head); }},
      [serving](const loopbackHTTPRequest& request) { return serving->handle(request); });
  // On failure the bridge is destroyed with server_ still null, and close checks for that.
  if (!server)
    return base::Fail(base::Errorf("listen for Cursor native hooks: %w", server.error()));
  bridge->server_ = std::move(*server);
  return bridge;
}

// authorization_ holds the whole header value, so refusal compares the header in one piece.
cursorHookBridge::cursorHookBridge(std::string token)
    : authorization_(secret::NewValue("Bearer " + token)), token_(secret::NewValue(token)) {}

cursorHookBridge::~cursorHookBridge() { (void)close(); }

// The session ID is stored before the variables are handed out, so any callback that carries them
// finds the binding already in place; a second call rebinds the bridge to the newer ID.
std::vector<std::string> cursorHookBridge::environment(const std::string& sessionID) {
  {
    std::lock_guard lock(mu_);
    session_ = sessionID;
  }
  // The revealed copy is wiped after the entries are built, but the returned entries still carry
  // the token to the caller.
  std::string token = token_.Reveal();
  std::vector<std::string> entries = {
      "QUORBEL_NATIVE_HOOK_URL=http://127.0.0.1:" + std::to_string(port()),
      "QUORBEL_NATIVE_HOOK_TOKEN=" + token,
      "QUORBEL_NATIVE_HOOK_PROVIDER=" + std::string(kProvider),
      "QUORBEL_NATIVE_HOOK_SESSION_ID=" + sessionID,
  };
  sodium_memzero(token.data(), token.size());
  return entries;
}

void cursorHookBridge::setClient(std::shared_ptr<velmorrow::cursor::pty::Client> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

// Always returns no error; a bridge whose listener never started has nothing to stop.
base::Error cursorHookBridge::close() {
  if (server_) server_->Close();
  return nullptr;
}

std::optional<loopbackHTTPResponse> cursorHookBridge::refusal(const loopbackHTTPRequest& head) {
  // The token is checked for every method so the log can report both facts: a GET with the right
  // token and a POST with a wrong one both get 401.
  bool authorized = secret::NewValue(std::string(head.Header("Authorization"))) == authorization_;
  if (head.Method == "POST" && authorized) return std::nullopt;
  if (debugging())
    base::Logf("quorbel-worker: rejected Cursor hook method=%s authorized=%t", head.Method,
               authorized);
  return answer(401, "unauthorized");
}

loopbackHTTPResponse cursorHookBridge::handle(const loopbackHTTPRequest& request) {
  // Only a POST with the token gets here: refusal turned the others away by their head.
  const bool debug = debugging();
  base::Result<cursorHookRequest> hook = readHook(request);
  // Trailing data gets the same 400, but without the debug log that other decode failures produce.
  if (!hook && base::Is(hook.error(), errTrailingData)) return answer(400, "invalid Cursor hook");
  if (!hook) {
    if (debug) base::Logf("quorbel-worker: invalid Cursor hook payload: %v", hook.error());
    return answer(400, "invalid Cursor hook");
  }

  // Both are copied under the lock and used after it is released, so a slow client call never
  // holds mu_ while environment or setClient wait for it.
  std::string session;
  std::shared_ptr<velmorrow::cursor::pty::Client> client;
  {
    std::lock_guard lock(mu_);
    session = session_;
    client = client_;
  }
  // Before a session is bound no callback can belong to it.
  if (hook->Provider != kProvider || session.empty() || hook->SessionID != session)
    return answer(403, "Cursor hook binding mismatch");
  // A 503 comes only after the binding has matched: it answers a callback for the right session
  // that arrives before setClient.
  if (!client) return answer(503, "Cursor hook client is not ready");

  if (debug && hook->Event == "Stop")
    base::Logf("quorbel-worker: received Cursor hook event=%s payload=%s", hook->Event,
               hook->Payload.dump());
  else if (debug)
    base::Logf("quorbel-worker: received Cursor hook event=%s", hook->Event);

  // Matching uses the trimmed event, so " Stop " is forwarded as Stop, though the debug log above
  // compared the untrimmed name.
  std::string_view event = base::TrimSpace(hook->Event);
  base::Error err;
  if (event == "SessionStart") {
    err = client->NotifySession(hook->Payload);
  } else if (event == "UserPromptSubmit") {
    err = client->NotifyPrompt(hook->Payload);
  } else if (event == "Stop") {
    err = client->NotifyStop(hook->Payload);
  } else if (event != "PreToolUse" && event != "PostToolUse" && event != "PostToolUseFailure") {
    return answer(400, "unknown Cursor hook");
  }
  // When the client refuses the notification, the answer is a 409 carrying the client's message.
  if (err) return answer(409, err.message());
  return answer(200, kAllowed, "application/json");
}

}  // namespace nativeagent
