#include "support/fake_model_provider.h"

#include <httplib.h>

#include <memory>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace testsupport {
namespace {

using nlohmann::json;

struct API {
  const char* name;
  const char* pathSuffix;
};
// Matched by path suffix in this order, so "/v1/chat/completions" gives "chat_completions"
// whatever prefix the client's base URL adds.
constexpr API kAPIs[] = {
    {"messages", "/messages"},
    {"responses", "/responses"},
    {"chat_completions", "/chat/completions"},
};

std::string apiOf(const std::string& path) {
  for (const API& api : kAPIs) {
    std::string_view suffix = api.pathSuffix;
    if (path.size() >= suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return api.name;
    }
  }
  // An empty name means the path is not a model API; serve answers it with 404.
  return "";
}

std::string apiKeyOf(const httplib::Request& request) {
  // x-api-key wins over Authorization. Otherwise only a Bearer value counts: "Bearer k1" gives
  // "k1", and any other scheme gives "".
  if (request.has_header("x-api-key")) return request.get_header_value("x-api-key");
  std::string authorization = request.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // rfind at position 0 is a starts-with test.
  if (authorization.rfind(kBearer, 0) == 0) return authorization.substr(kBearer.size());
  return "";
}

std::string modelOf(const std::string& body) {
  // Parsing without exceptions turns a malformed body into a discarded value. That value is not an
  // object, so the reply falls back to "fake-model".
  json request = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (request.is_object() && request.contains("model") && request["model"].is_string()) {
    return request["model"].get<std::string>();
  }
  return "fake-model";
}

// One server-sent event; the OpenAI APIs name none and the Messages API names each.
std::string event(const char* name, const json& data) {
  // A null name leaves out the event line. Each event ends with a blank line, as the server-sent
  // events format requires.
  std::string text = name != nullptr ? std::string("event: ") + name + "\n" : "";
  return text + "data: " + data.dump() + "\n\n";
}

std::string messagesStream(const std::string& model, const std::string& text) {
  json usage = {{"input_tokens", 1}, {"output_tokens", 1}};
  json message = {{"id", "msg_fake_1"},       {"type", "message"},
                  {"role", "assistant"},      {"model", model},
                  {"content", json::array()}, {"stop_reason", nullptr},
                  {"stop_sequence", nullptr}, {"usage", usage}};
  // One string holding the whole Messages sequence, with the full text in a single delta and a
  // stop reason of "end_turn".
  return event("message_start", {{"type", "message_start"}, {"message", message}}) +
         event("content_block_start", {{"type", "content_block_start"},
                                       {"index", 0},
                                       {"content_block", {{"type", "text"}, {"text", ""}}}}) +
         event("content_block_delta", {{"type", "content_block_delta"},
                                       {"index", 0},
                                       {"delta", {{"type", "text_delta"}, {"text", text}}}}) +
         event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
         event("message_delta",
               {{"type", "message_delta"},
                {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", 1}}}}) +
         event("message_stop", {{"type", "message_stop"}});
}

// The Responses API's stream in parts: the response's start, one part per text (each an
// assistant message of its own, output item after output item) and its completion.
std::vector<std::string> responsesStream(const std::string& model,
                                         const std::vector<std::string>& texts) {
  json started = {{"id", "resp_fake_1"},
                  {"object", "response"},
                  {"model", model},
                  {"status", "in_progress"},
                  {"output", json::array()}};
  // The completion copies the start and then collects every finished item in its output, so its
  // output matches the items streamed before it.
  json completed = started;
  completed["status"] = "completed";
  completed["usage"] = {{"input_tokens", 1},
                        {"input_tokens_details", {{"cached_tokens", 0}}},
                        {"output_tokens", 1},
                        {"output_tokens_details", {{"reasoning_tokens", 0}}},
                        {"total_tokens", 2}};
  // Two texts give four parts: created, one part per text, then completed. The items have IDs
  // msg_fake_1 and msg_fake_2 and output_index 0 and 1.
  std::vector<std::string> parts = {
      event(nullptr, {{"type", "response.created"}, {"response", started}})};
  for (std::size_t index = 0; index < texts.size(); ++index) {
    const std::string id = "msg_fake_" + std::to_string(index + 1);
    json item = {
        {"type", "message"},
        {"id", id},
        {"role", "assistant"},
        {"status", "completed"},
        {"content",
         json::array(
             {{{"type", "output_text"}, {"text", texts[index]}, {"annotations", json::array()}}})}};
    // The added item is the finished one with status in_progress and no content yet. The text
    // arrives in the delta, and the done event carries the full item.
    json added = item;
    added["status"] = "in_progress";
    added["content"] = json::array();
    auto indexed = [index](json data) {
      data["output_index"] = index;
      return data;
    };
    parts.push_back(
        event(nullptr, indexed({{"type", "response.output_item.added"}, {"item", added}})) +
        event(nullptr, indexed({{"type", "response.output_text.delta"},
                                {"item_id", id},
                                {"content_index", 0},
                                {"delta", texts[index]}})) +
        event(nullptr, indexed({{"type", "response.output_item.done"}, {"item", item}})));
    completed["output"].push_back(std::move(item));
  }
  parts.push_back(event(nullptr, {{"type", "response.completed"}, {"response", completed}}));
  return parts;
}

std::string chatCompletionsStream(const std::string& model, const std::string& text) {
  auto chunk = [&model](json delta, json finishReason) {
    return json{{"id", "chatcmpl_fake_1"},
                {"object", "chat.completion.chunk"},
                {"created", 0},
                {"model", model},
                {"choices", json::array({{{"index", 0},
                                          {"delta", std::move(delta)},
                                          {"finish_reason", std::move(finishReason)}}})}};
  };
  // The first chunk carries the role and the whole text with a null finish reason. The last has an
  // empty delta, "stop" and the usage, and "[DONE]" ends the stream.
  json last = chunk(json::object(), "stop");
  last["usage"] = {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}};
  return event(nullptr, chunk({{"role", "assistant"}, {"content", text}}, nullptr)) +
         event(nullptr, last) + "data: [DONE]\n\n";
}

// The error type each API names for a status.
const char* errorType(int status) {
  switch (status) {
    case 400:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 429:
      return "rate_limit_error";
    case 529:
      return "overloaded_error";
    // Any other status, for example 500, is reported as "api_error".
    default:
      return "api_error";
  }
}

std::string errorBody(const std::string& api, int status) {
  // Only 401 gets its own message. In the OpenAI form, 401 also sets code to "invalid_api_key",
  // and every other status leaves code null.
  std::string message = status == 401 ? "invalid api key" : "fake provider failure";
  // The Messages API nests its error under a top-level type "error". The other APIs use the OpenAI
  // shape, which is also what unknown paths get, since their api is empty.
  if (api == "messages") {
    return json{{"type", "error"}, {"error", {{"type", errorType(status)}, {"message", message}}}}
        .dump();
  }
  json error = {{"message", message},
                {"type", errorType(status)},
                {"param", nullptr},
                {"code", status == 401 ? json("invalid_api_key") : json(nullptr)}};
  return json{{"error", error}}.dump();
}

}  // namespace

FakeModelProvider::FakeModelProvider(std::string replyText) : reply_(std::move(replyText)) {
  auto handler = [this](const httplib::Request& request, httplib::Response& reply) {
    serve(request, reply);
  };
  // The ".*" pattern sends every GET and POST path to serve, so unknown paths are recorded too and
  // answered with 404 rather than by the server's default.
  server_.server().Get(".*", handler);
  server_.server().Post(".*", handler);
  server_.Start();
}

FakeModelProvider::~FakeModelProvider() {
  // Releasing first wakes handlers parked in serve, so they return at once instead of waiting out
  // kHoldLimit while the server stops.
  Release();
  server_.Stop();
}

void FakeModelProvider::FailWith(int status) {
  std::lock_guard lock(mu_);
  failStatus_ = status;
}

void FakeModelProvider::ReplyWith(std::function<std::string(const std::string& body)> replier) {
  std::lock_guard lock(mu_);
  replier_ = std::move(replier);
}

void FakeModelProvider::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeModelProvider::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  // The flag is cleared under the lock and waiters are woken after it, and every held request
  // resumes.
  released_.notify_all();
}

// BaseURL carries the "/v1" prefix clients put before the API paths. Origin is the bare server
// address.
std::string FakeModelProvider::BaseURL() const { return server_.URL("/v1"); }
std::string FakeModelProvider::Origin() const { return server_.URL(""); }

std::vector<ProviderRequest> FakeModelProvider::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<ProviderRequest> FakeModelProvider::ModelRequests() const {
  std::vector<ProviderRequest> model;
  // Requests() returns a copy, so moving its entries out leaves the record untouched. Only
  // requests classified as a model API are kept.
  for (ProviderRequest& request : Requests()) {
    if (!request.API.empty()) model.push_back(std::move(request));
  }
  return model;
}

void FakeModelProvider::StreamMessages(std::vector<std::string> messages,
                                       std::chrono::milliseconds apart) {
  std::lock_guard lock(mu_);
  // Only the responses API streams these as separate messages. The other APIs keep using the
  // single reply text, and `apart` applies only while this list is non-empty.
  messages_ = std::move(messages);
  messagesApart_ = apart;
}

void FakeModelProvider::serve(const httplib::Request& request, httplib::Response& reply) {
  std::string api = request.method == "POST" ? apiOf(request.path) : "";
  int failStatus = 0;
  std::string text = reply_;
  std::vector<std::string> messages;
  std::chrono::milliseconds apart{0};
  {
    std::unique_lock lock(mu_);
    // Recorded before any hold, so a test can see in Requests() that a held request arrived.
    requests_.push_back({api, request.path, apiKeyOf(request), request.body});
    // Only model requests wait for Release. The predicate wait returns after kHoldLimit even when
    // the hold is still in force, and the request is then answered as usual.
    if (!api.empty()) released_.wait_for(lock, kHoldLimit, [this] { return !held_; });
    failStatus = failStatus_;
    // The replier runs while mu_ is held, so it must not call back into this provider.
    if (replier_) text = replier_(request.body);
    // Without StreamMessages, the one reply text is the only message and the parts are sent
    // without delay.
    messages = messages_.empty() ? std::vector<std::string>{text} : messages_;
    apart = messages_.empty() ? std::chrono::milliseconds(0) : messagesApart_;
  }
  // The unknown-path check comes before the failure check, so FailWith never changes the 404
  // answer.
  if (api.empty()) {
    reply.status = 404;
    reply.set_content(errorBody(api, 404), "application/json");
    return;
  }
  if (failStatus != 0) {
    reply.status = failStatus;
    // Error replies tell the client not to retry, so one failure is seen once.
    reply.set_header("x-should-retry", "false");
    reply.set_content(errorBody(api, failStatus), "application/json");
    return;
  }
  std::string model = modelOf(request.body);
  std::vector<std::string> parts = api == "messages" ? std::vector{messagesStream(model, text)}
                                   : api == "responses"
                                       ? responsesStream(model, messages)
                                       : std::vector{chatCompletionsStream(model, text)};
  // Chunked, as the real APIs stream, so a client cannot rely on a length; the parts
  // after the first come `apart` from each other, as a model's output items do.
  auto next = std::make_shared<std::size_t>(0);
  // The provider is copied into the response, so the part index lives in a shared counter that
  // every invocation of the copy updates.
  reply.set_chunked_content_provider(
      "text/event-stream",
      [parts = std::move(parts), apart, next](std::size_t, httplib::DataSink& sink) {
        // Every part after the first waits `apart`. With four parts and 50 ms apart, parts two to
        // four each come 50 ms after the one before.
        if (*next > 0 && apart.count() > 0) std::this_thread::sleep_for(apart);
        const std::string& part = parts[(*next)++];
        // A failed write returns false, which ends the stream early, for instance when the client
        // has gone.
        if (!sink.write(part.data(), part.size())) return false;
        // done() after the last part closes the chunked body, so the provider is never asked for a
        // part past the end.
        if (*next == parts.size()) sink.done();
        return true;
      });
}

}  // namespace testsupport
