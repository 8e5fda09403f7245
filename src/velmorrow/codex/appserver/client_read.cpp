// The read side of the app-server client: one loop per started process cuts its
// standard output into lines and dispatches each to the pending requests, the
// recorded server requests or the event stream of its generation.
#include <optional>
#include <string>
#include <utility>

#include "base/concurrency/chan.h"
#include "base/concurrency/select.h"
#include "base/json/writer.h"
#include "base/sprintf.h"
#include "base/text/strings.h"
#include "velmorrow/codex/appserver/client.h"
#include "velmorrow/codex/appserver/errors.h"
#include "velmorrow/codex/appserver/protocol.h"
#include "velmorrow/internal/lines/line_buffer.h"
#include "velmorrow/internal/lines/tail.h"
#include "velmorrow/internal/nativeproc/process.h"

namespace velmorrow::codex::appserver {
namespace {

namespace nativeproc = velmorrow::internal::nativeproc;

// The answer a response carries: its result object or its failure, which concerns
// that one request only.
base::Result<nlohmann::json> responseAnswer(const nlohmann::json& message) {
  auto result = message.find("result");
  auto error = message.find("error");
  bool hasResult = result != message.end();
  if (hasResult == (error != message.end()))
    return base::Fail(base::WithDetail(ErrProtocolViolation,
                                       "response must contain exactly one result or error"));
  if (!hasResult) {
    auto rpc = std::make_shared<RPCError>();
    if (error->is_object()) {
      if (auto code = error->find("code"); code != error->end()) rpc->Code = numberInt64(*code);
      if (auto text = error->find("message"); text != error->end() && text->is_string())
        rpc->Message = text->get<std::string>();
      if (auto data = error->find("data"); data != error->end())
        rpc->Data = base::json::Encode(*data);
    }
    return base::Fail(base::Error(std::move(rpc)));
  }
  if (result->is_null()) return nlohmann::json::object();
  if (!result->is_object())
    return base::Fail(base::WithDetail(ErrProtocolViolation, "result is not an object"));
  return *result;
}

}  // namespace

void Client::readLoop(std::shared_ptr<nativeproc::OwnedProcess> process, std::uint64_t generation) {
  struct drainEnd {
    Client& client;
    std::uint64_t generation;
    ~drainEnd() { client.endDrain(generation); }
  } ended{*this, generation};
  internal::lines::LineBuffer lines;
  // After a failure the output is still taken, and dropped: an app-server whose output
  // nobody takes would wait for room in its pipe instead of ending when stopped.
  bool failed = false;
  for (;;) {
    std::optional<nativeproc::OutputEvent> chunk;
    base::RecvCase<nativeproc::OutputEvent> received(process->Events(), &chunk);
    base::DoneCase going(lifetime_.first);
    base::Result<std::size_t> fired = base::Select(received, going);
    if (!fired || *fired == 1) return;  // The client is going away.
    if (!chunk) break;                  // The output ended.
    if (failed) continue;
    if (base::Error err = readOutput(*chunk, lines, generation)) {
      failGeneration(generation, err);
      failed = true;
      lines.Discard();
    }
  }
  if (failed) return;
  if (!base::TrimSpace(lines.Remainder()).empty()) {
    failGeneration(generation, base::WithDetail(ErrProtocolViolation, "truncated JSON-RPC frame"));
    return;
  }
  bool closing = false;
  {
    std::lock_guard lock(mu_);
    closing = generation_ != generation || phase_ == connectionPhase::Closing;
  }
  if (!closing) failGeneration(generation, base::WithDetail(ErrConnectionFailed, "unexpected EOF"));
}

void Client::endDrain(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (draining_ != generation) return;
  draining_ = 0;
  signalLocked();  // An event wait learns that nothing more comes.
}

base::Error Client::readOutput(const nativeproc::OutputEvent& chunk,
                               internal::lines::LineBuffer& lines, std::uint64_t generation) {
  if (chunk.Err)
    return base::WithDetail(ErrConnectionFailed,
                            "read " + chunk.Stream + ": " + chunk.Err.message());
  if (chunk.Stream == "stderr") {
    std::lock_guard lock(mu_);
    if (generation_ == generation)
      internal::lines::AppendTail(stderr_, chunk.Data, stderrTailBytes_);
    return nullptr;
  }
  // Output is lost only once the app-server is being stopped; a line it tore is not
  // read.
  if (chunk.AfterLoss) lines.Lose();
  auto frameTooLong = [this] {
    return base::WithDetail(ErrProtocolViolation,
                            base::Sprintf("JSON-RPC frame exceeds %d bytes", maxLineBytes_));
  };
  // Each byte is searched for a line end once, so a long line costs no more per
  // chunk than a short one and the loop keeps up with the pipe.
  lines.Append(chunk.Data);
  while (std::optional<std::string> line = lines.Next()) {
    if (line->size() > maxLineBytes_) return frameTooLong();
    TRY(receiveGeneration(base::TrimSpace(*line), generation));
  }
  // Checked before the line has ended too: a line that never ends must not grow
  // without bound either.
  if (lines.Unread() > maxLineBytes_) return frameTooLong();
  return nullptr;
}

base::Error Client::receiveGeneration(std::string_view line, std::uint64_t generation) {
  if (line.empty()) return nullptr;
  incomingMessage message = TRY(decodeLine(line));
  switch (TRY(classify(message.body))) {
    case messageKind::Notification: {
      if (!waitForEventRoom(generation))
        return base::WithDetail(ErrConnectionFailed, "client is going away");
      const std::string& method = message.body["method"].get_ref<const std::string&>();
      auto params = message.body.find("params");
      Event event = parseEvent(
          method, params == message.body.end() ? nlohmann::json::object() : std::move(*params));
      // The event keeps its params and a canonical copy of their item: one with an item
      // holds about its line twice over, and counts so against the list's bytes.
      const std::size_t held = event.Item.empty() ? line.size() : 2 * line.size();
      pushEventGeneration(generation, std::move(event), held);
      return nullptr;
    }
    case messageKind::ServerRequest:
      return receiveServerRequestGeneration(generation, message);
    case messageKind::Response:
      return receiveResponseGeneration(generation, message);
  }
  return nullptr;
}

base::Error Client::receiveResponseGeneration(std::uint64_t generation,
                                              const incomingMessage& message) {
  std::string key = TRY(requestKey(message.body.at("id"), message.idNumberText));
  auto answer = responseAnswer(message.body);
  std::lock_guard lock(mu_);
  if (generation_ != generation) return nullptr;
  auto it = pending_.find(key);
  if (it == pending_.end())
    return base::WithDetail(ErrProtocolViolation, "response for unknown id " + key);
  std::shared_ptr<pendingRequest> entry = std::move(it->second);
  pending_.erase(it);
  if (entry->abandoned) return nullptr;  // Its caller gave up; the answer is dropped.
  response delivered;
  if (answer)
    delivered.result = std::move(*answer);
  else
    delivered.err = answer.error();
  // Capacity 1 and only this one answer: this never waits or fails.
  (void)entry->answer->TrySend(std::move(delivered));
  return nullptr;
}

base::Error Client::receiveServerRequestGeneration(std::uint64_t generation,
                                                   const incomingMessage& message) {
  const nlohmann::json& id = message.body.at("id");
  ServerRequest request;
  request.ID = TRY(requestKey(id, message.idNumberText));
  request.Method = message.body.at("method").get<std::string>();
  request.Params = objectMember(message.body, "params");
  request.Raw = {{"id", id}, {"method", request.Method}, {"params", request.Params}};
  request.generation = generation;
  {
    std::lock_guard lock(mu_);
    if (generation_ != generation) return nullptr;
    if (server_.contains(request.ID))
      return base::WithDetail(ErrProtocolViolation, "duplicate server request id " + request.ID);
    server_[request.ID] = request;
    signalLocked();
  }
  if (!options_.ServerRequestHandler) return nullptr;
  if (base::Error err =
          threads_.Start([this, request = std::move(request)] { handleServerRequest(request); }))
    failGeneration(generation, base::WithDetail(ErrConnectionFailed,
                                                "server request handler: " + err.message()));
  return nullptr;
}

void Client::handleServerRequest(const ServerRequest& request) {
  auto answer = options_.ServerRequestHandler(lifetime_.first, request);
  if (!answer) {
    failGeneration(request.generation,
                   base::WithDetail(ErrConnectionFailed,
                                    "server request handler: " + answer.error().message()));
    return;
  }
  if (!*answer) return;  // Left recorded and unanswered.
  if (base::Error err = RespondServerRequest(request, **answer))
    failGeneration(request.generation, err);
}

}  // namespace velmorrow::codex::appserver
