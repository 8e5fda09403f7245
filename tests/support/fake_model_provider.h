// A model provider on loopback for real agent command-line tools, so that their turns
// run offline: it answers the Messages, Responses and Chat Completions APIs with one
// fixed text in each API's streamed (server-sent events) form (the Responses API also
// with many messages at a model's pace), or with a chosen HTTP error in that API's error
// shape, and records what it was asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace testsupport {

// One model request as the provider saw it.
struct ProviderRequest {
  std::string API;     // "messages", "responses" or "chat_completions"; empty for other paths.
  std::string Path;    // Without the query.
  std::string APIKey;  // From "x-api-key", else the bearer of "Authorization".
  std::string Body;
};

// Serves on its own thread from construction until destruction; safe from any thread.
class FakeModelProvider {
 public:
  // Every model request is answered with `replyText` until FailWith says otherwise.
  explicit FakeModelProvider(std::string replyText);
  FakeModelProvider(const FakeModelProvider&) = delete;
  FakeModelProvider& operator=(const FakeModelProvider&) = delete;
  // Releases held requests and stops serving before the members they use go.
  ~FakeModelProvider();

  // From now on every model request gets `status` (401, 429, 500...) with the API's
  // error body and "x-should-retry: false", which tells the official SDKs not to try
  // again; 0 goes back to streaming the reply.
  void FailWith(int status);
  // From now on each model request is answered with `replier` of its body (null: the
  // fixed text again).
  void ReplyWith(std::function<std::string(const std::string& body)> replier);
  // From now on each Responses API answer streams `messages` as that many assistant
  // messages, one output item each, in order, each `apart` after the one before
  // (empty: the reply as one message again, at once).
  void StreamMessages(std::vector<std::string> messages, std::chrono::milliseconds apart);
  // While held, model requests wait for Release (at most kHoldLimit, a bound against a
  // hung test) before they are answered: a turn that runs as long as a test needs.
  void Hold();
  void Release();
  static constexpr std::chrono::seconds kHoldLimit{300};

  // "http://127.0.0.1:<port>/v1": the base URL the APIs are served under. Paths
  // outside it are served too, since some tools drop or add the version segment.
  std::string BaseURL() const;
  // "http://127.0.0.1:<port>".
  std::string Origin() const;
  // Every request so far (other paths than the three APIs included), in order.
  std::vector<ProviderRequest> Requests() const;
  // The model requests among them.
  std::vector<ProviderRequest> ModelRequests() const;

 private:
  void serve(const httplib::Request& request, httplib::Response& reply);

  const std::string reply_;
  LoopbackServer server_;
  mutable std::mutex mu_;
  int failStatus_ = 0;
  std::function<std::string(const std::string& body)> replier_;
  std::vector<std::string> messages_;
  std::chrono::milliseconds messagesApart_{0};
  bool held_ = false;
  std::condition_variable released_;
  std::vector<ProviderRequest> requests_;
};

}  // namespace testsupport
