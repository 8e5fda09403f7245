// The client's read loop: the agent's standard output becomes JSON-RPC lines that
// are routed to waiting requests, prompts in flight, the permission handler or the
// event queue; its standard error is kept as a tail and, with a classifier, read for
// provider failures on a thread of its own, so the log never holds the protocol
// back. The loop ends the connection when the output ends.
#include <algorithm>
#include <utility>

#include "base/concurrency/chan.h"
#include "base/concurrency/select.h"
#include "base/json/reader.h"
#include "base/sprintf.h"
#include "base/text/strings.h"
#include "velmorrow/internal/acpclient/client.h"
#include "velmorrow/internal/acpclient/errors.h"
#include "velmorrow/internal/acpclient/log_reader.h"
#include "velmorrow/internal/lines/line_buffer.h"
#include "velmorrow/internal/lines/tail.h"
#include "velmorrow/internal/nativeproc/process.h"

namespace velmorrow::internal::acpclient {
namespace {

// One line may be this long; a longer one is a protocol violation.
constexpr std::size_t kMaxLineBytes = 4 << 20;
constexpr std::size_t kStderrTailBytes = 32768;

bool tooLong(const lines::LineBuffer& buffer) { return buffer.Unread() > kMaxLineBytes; }

base::Error lineTooLong() {
  return base::Errorf("%w: JSON line exceeds %d bytes", ErrProtocolViolation, kMaxLineBytes);
}

}  // namespace

void Client::readLoop() {
  nativeproc::OwnedProcess* process = nullptr;
  {
    std::lock_guard lock(mu_);
    process = process_.get();
  }
  if (process == nullptr) {
    setReadError(ErrNotStarted);
    closeChannels();
    return;
  }
  lines::LineBuffer output;
  std::optional<logReader> log;
  if (options_.ProviderClassifier) {
    log.emplace([this](std::string_view line) { handleProviderLine(line); });
    // Without its thread the log is only kept as a tail: the protocol goes first.
    (void)log->Start();
  }
  for (;;) {
    std::optional<nativeproc::OutputEvent> next;
    base::RecvCase<nativeproc::OutputEvent> received(process->Events(), &next);
    base::DoneCase abandon(readLoop_.Abandoned());
    base::Result<std::size_t> fired = base::Select(received, abandon);
    if (!fired || *fired == 1) {
      setReadError(base::Errorf("%w: process abandoned", ErrConnectionClosed));
      closeChannels();
      return;
    }
    if (!next) break;
    nativeproc::OutputEvent& chunk = *next;
    if (chunk.Err) {
      setReadError(base::Errorf("%w: read %s: %v", ErrConnectionClosed, chunk.Stream, chunk.Err));
    } else if (chunk.Stream == "stderr") {
      {
        std::lock_guard lock(mu_);
        lines::AppendTail(stderr_, chunk.Data, kStderrTailBytes);
      }
      if (log) log->Offer(std::move(chunk.Data), chunk.AfterLoss);
    } else if (chunk.Stream == "stdout") {
      // Output is lost only once the agent is being stopped; a line it tore is not read.
      if (chunk.AfterLoss) output.Lose();
      output.Append(chunk.Data);
      consumeLines(output);
    }
  }
  finishReading(*process, output, log ? &*log : nullptr);
}

void Client::finishReading(nativeproc::OwnedProcess& process, const lines::LineBuffer& output,
                           logReader* log) {
  if (!base::TrimSpace(output.Remainder()).empty()) {
    setReadError(base::Errorf("%w: unterminated JSON line", ErrProtocolViolation));
  }
  if (log) log->Finish();
  nativeproc::ExitResult exit = process.Wait();
  if (exit.ExitCode != 0 || exit.Err) {
    setReadError(
        base::Errorf("%w: process exited with code %d", ErrConnectionClosed, exit.ExitCode));
  } else {
    setReadError(ErrConnectionClosed);
  }
  closeChannels();
}

void Client::consumeLines(lines::LineBuffer& buffer) {
  while (std::optional<std::string> line = buffer.Next()) {
    std::string_view trimmed = base::TrimSpace(*line);
    if (trimmed.empty()) continue;
    if (trimmed.size() > kMaxLineBytes) {
      protocolFailure(lineTooLong());
      continue;
    }
    if (base::Error err = handleLine(trimmed)) protocolFailure(err);
  }
  if (tooLong(buffer)) {
    buffer.Discard();
    protocolFailure(lineTooLong());
  }
}

base::Error Client::handleLine(std::string_view line) {
  base::Result<nlohmann::json> parsed = base::json::Parse(line);
  if (!parsed || !parsed->is_object() || parsed->empty()) {
    return base::Errorf("%w: stdout line is not a JSON object", ErrProtocolViolation);
  }
  const nlohmann::json& message = *parsed;
  std::string method = textMember(message, "method");
  bool hasID = message.contains("id");
  if (!method.empty() && hasID) return handleAgentRequest(message, line);
  if (method == "session/update" && !hasID) return handleUpdate(message, line);
  if (method.empty() && hasID) return handleResponse(message);
  publish(Event{EventKind::Notification, method, "", std::nullopt, std::string(line)});
  return nullptr;
}

base::Error Client::handleResponse(const nlohmann::json& message) {
  std::int64_t id = TRY(responseID(message));
  rpcResponse response;
  if (auto result = message.find("result"); result != message.end()) response.Result = *result;
  response.Error = TRY(responseError(message));
  responseSlot slot;
  std::shared_ptr<PendingPrompt> prompt;
  {
    std::lock_guard lock(mu_);
    if (auto found = requests_.find(id); found != requests_.end()) {
      slot = found->second;
    } else if ((prompt = prompts_.Find(id))) {
      prompt->running_ = false;
      prompt->answerOrder_ = ++answersRead_;
      prompt->updates_ = std::exchange(unclaimed_, {});
      if (options_.ProviderClassifier) {
        providers_.MarkDecided(id);
        providers_.Close(id, nowMS());
      }
    } else {
      return nullptr;  // Nobody waits for it any more.
    }
  }
  // A provider failure delivered first keeps its place.
  if (slot) {
    (void)slot->TrySend(std::move(response));
  } else {
    prompt->Deliver(responseResult("session/prompt", std::move(response)));
  }
  return nullptr;
}

base::Error Client::checkSession(std::string_view received) const {
  std::lock_guard lock(mu_);
  if (received.empty() || sessionID_.empty() || received == sessionID_) return nullptr;
  auto mismatch = std::make_shared<SessionMismatchError>();
  mismatch->Expected = sessionID_;
  mismatch->Received = std::string(received);
  return base::Error(std::move(mismatch));
}

base::Error Client::handleUpdate(const nlohmann::json& message, std::string_view line) {
  auto params = message.find("params");
  updateParams decoded = TRY(decodeUpdateParams(params == message.end() ? nullptr : *params));
  TRY(checkSession(decoded.SessionID));
  Update update = TRY(decodeUpdate(decoded));
  {
    std::lock_guard lock(mu_);
    // Which prompt an update belongs to is not said: the updates since the last answer
    // belong to the prompt answered next, and to no other.
    if (promptRunningLocked()) unclaimed_.Keep(update);
  }
  publish(Event{EventKind::Update, "session/update", update.SessionID, std::move(update),
                std::string(line)});
  return nullptr;
}

void Client::publish(Event event) {
  if (base::Is(events_->TrySend(std::move(event)), base::ErrChanFull)) droppedEvents_.fetch_add(1);
}

void Client::protocolFailure(const base::Error& err) {
  setReadError(err);
  stopProcessInBackground();
}

void Client::stopProcessInBackground() {
  nativeproc::OwnedProcess* process = nullptr;
  {
    std::lock_guard lock(mu_);
    process = process_.get();
  }
  // One stop is enough: later failures find it running or done, and Close stops
  // whatever it left.
  if (process == nullptr || stopStarted_.exchange(true)) return;
  // Without a thread for it the stop is left to Close, which stops whatever is left.
  if (helpers_.Start([this, process] {
        (void)process->StopWithIdentity(process->LeaderIdentity(), options_.StopGrace,
                                        std::chrono::nanoseconds(0));
      }))
    stopStarted_ = false;
}

void Client::handleProviderLine(std::string_view line) {
  std::optional<ProviderEvent> event = options_.ProviderClassifier(line);
  if (!event || event->EmittedAtMS <= 0 || event->CorrelationKey.empty()) return;
  std::vector<std::shared_ptr<PendingPrompt>> failed;
  {
    std::lock_guard lock(mu_);
    if (event->Kind == kPrimaryStreamStarted) {
      providers_.Bind(*event);
      return;
    }
    if (event->Kind != kProviderError || event->SafeMessage.empty()) return;
    for (std::int64_t id : providers_.Matching(*event)) {
      std::shared_ptr<PendingPrompt> prompt = prompts_.Find(id);
      if (!prompt || providers_.Decided(id)) continue;
      providers_.MarkDecided(id);
      prompt->running_ = false;
      providers_.Close(id, nowMS());
      failed.push_back(std::move(prompt));
    }
  }
  if (failed.empty()) return;
  auto provider = std::make_shared<ProviderError>();
  provider->Message = event->SafeMessage;
  base::Error err(std::move(provider));
  for (const std::shared_ptr<PendingPrompt>& prompt : failed) prompt->Deliver(base::Fail(err));
  stopProcessInBackground();
}

}  // namespace velmorrow::internal::acpclient
