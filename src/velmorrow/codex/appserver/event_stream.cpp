// The event stream of the app-server client: notifications of the current
// generation are tracked into the thread and turn state, text deltas coalesced per
// item, raw reasoning dropped, completed turns fenced, and the rest queued for the
// session to read in order.
#include <algorithm>
#include <utility>

#include "base/concurrency/select.h"
#include "base/concurrency/signal.h"
#include "velmorrow/codex/appserver/client.h"
#include "velmorrow/codex/appserver/errors.h"
#include "velmorrow/codex/appserver/protocol.h"

namespace velmorrow::codex::appserver {
namespace {

std::string itemIDOf(const nlohmann::json& item) {
  return firstString(item, {"id", "itemId", "item_id"});
}

}  // namespace

bool Client::waitForEventRoom(std::uint64_t generation) {
  for (;;) {
    std::shared_ptr<base::Signal> notify;
    {
      std::lock_guard lock(mu_);
      // A later generation drops this one's events, so they need no room; a closed
      // one being drained keeps them.
      if ((generation_ != generation && draining_ != generation) || !eventListFullLocked()) {
        if (outputPaused_->Fired()) outputPaused_ = std::make_shared<base::Signal>();
        return true;
      }
      outputPaused_->Fire();
      notify = notify_;
    }
    base::SignalCase woken(notify.get());
    base::DoneCase going(lifetime_.first);
    auto fired = base::Select(woken, going);
    if (!fired || *fired == 1) return false;
  }
}

bool Client::eventListFullLocked() const {
  // Twice the limit while an answer is awaited, and while a closed connection's output
  // is read to its end: its app-server is being stopped, and what its pipes hold is
  // lost once nobody reads them.
  const bool doubled = answerAwaitedLocked() || draining_ != 0;
  // Written so that it cannot overflow.
  auto reached = [doubled](std::size_t held, std::size_t limit) {
    return held >= limit && (!doubled || held - limit >= limit);
  };
  return reached(events_.size(), maxQueuedEvents_) || reached(queuedBytes_, maxQueuedEventBytes_);
}

bool Client::answerAwaitedLocked() const {
  return std::ranges::any_of(pending_, [](const auto& entry) { return !entry.second->abandoned; });
}

void Client::pushEventGeneration(std::uint64_t generation, Event event, std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (generation_ != generation && draining_ != generation) return;
  turnKey turn{event.ThreadID, event.TurnID};
  if (fenced_.contains(turn)) return;
  bool queue = trackEventLocked(event);
  // After tracking, so that the completion itself is still queued.
  if (event.Kind == EventKind::TurnCompleted) fenced_.insert(std::move(turn));
  if (queue) queueEventLocked(std::move(event), bytes);
  signalLocked();
}

void Client::queueEventLocked(Event event, std::size_t bytes) {
  queuedBytes_ += bytes;
  events_.push_back(queuedEvent{std::move(event), bytes});
}

bool Client::trackEventLocked(Event& event) {
  switch (event.Kind) {
    case EventKind::ThreadStatus:
      threadStatus_ = firstString(event.Params, {"status", "state"});
      if (threadStatus_.empty())
        threadStatus_ = firstString(objectMember(event.Params, "thread"), {"status", "state"});
      return true;
    case EventKind::TurnStarted:
      if (!event.TurnID.empty()) activeTurnID_ = event.TurnID;
      return true;
    case EventKind::TurnCompleted:
      flushStreamsLocked(event.ThreadID, event.TurnID);
      return true;
    case EventKind::ReasoningDelta:
    case EventKind::AssistantDelta: {
      if (event.Kind == EventKind::ReasoningDelta && !isReasoningSummary(event)) return false;
      std::string itemID = firstString(event.Params, {"itemId", "item_id"});
      if (itemID.empty()) itemID = itemIDOf(event.Item);
      auto [stream, created] =
          streams_.try_emplace(streamKey{event.ThreadID, event.TurnID, itemID, event.Kind});
      if (created) {
        stream->second.method = event.Method;
        stream->second.params = event.Params;
      }
      queuedBytes_ += stream->second.text.Append(eventText(event));
      return false;
    }
    case EventKind::AssistantMessage:
      mergeStreamLocked(event);
      return true;
    case EventKind::ReasoningSummary:
      if (isReasoningSummary(event)) {
        mergeStreamLocked(event);
        return true;
      }
      // Raw reasoning is never forwarded, nor is what was streamed of it.
      deleteStreamsLocked(event.ThreadID, event.TurnID, itemIDOf(event.Item));
      return false;
    default:
      return true;
  }
}

void Client::mergeStreamLocked(Event& event) {
  std::string itemID = itemIDOf(event.Item);
  std::string text = eventText(event);
  for (EventKind kind : {EventKind::AssistantDelta, EventKind::ReasoningDelta}) {
    auto stream = streams_.find(streamKey{event.ThreadID, event.TurnID, itemID, kind});
    if (stream == streams_.end()) continue;
    // The item keeps its own text unless the streamed text extends it.
    std::uint64_t cut = stream->second.text.CutBytes();
    std::string streamed = stream->second.text.Take();
    queuedBytes_ -= streamed.size();
    if (text.empty() || streamed.starts_with(text)) {
      text = std::move(streamed);
      event.CutTextBytes = cut;
    }
    streams_.erase(stream);
  }
  if (!text.empty()) event.Item["text"] = std::move(text);
}

void Client::flushStreamsLocked(const std::string& threadID, const std::string& turnID) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    const streamKey& key = it->first;
    if (key.threadID != threadID || key.turnID != turnID) {
      ++it;
      continue;
    }
    bool reasoning = key.kind == EventKind::ReasoningDelta;
    Event event;
    event.Kind = reasoning ? EventKind::ReasoningSummary : EventKind::AssistantMessage;
    event.Method = it->second.method;
    event.ThreadID = threadID;
    event.TurnID = turnID;
    // The streamed text's bytes move with it from the stream to the queued event.
    event.CutTextBytes = it->second.text.CutBytes();
    std::string text = it->second.text.Take();
    std::size_t bytes = text.size();
    event.Item = {{"id", key.itemID},
                  {"type", reasoning ? "reasoningSummary" : "agentMessage"},
                  {"text", std::move(text)}};
    event.Params = std::move(it->second.params);
    queuedBytes_ -= bytes;
    queueEventLocked(std::move(event), bytes);
    it = streams_.erase(it);
  }
}

void Client::deleteStreamsLocked(const std::string& threadID, const std::string& turnID,
                                 const std::string& itemID) {
  for (EventKind kind : {EventKind::AssistantDelta, EventKind::ReasoningDelta}) {
    auto stream = streams_.find(streamKey{threadID, turnID, itemID, kind});
    if (stream == streams_.end()) continue;
    queuedBytes_ -= stream->second.text.Text().size();
    streams_.erase(stream);
  }
}

base::Result<Event> Client::NextEvent(const base::Context& ctx) { return awaitEvent(ctx, nullptr); }

base::Result<Event> Client::waitEvent(const base::Context& ctx, const EventPredicate& accept) {
  return awaitEvent(ctx, &accept);
}

base::Result<std::optional<Event>> Client::takeEventLocked(const EventPredicate* accept) {
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (accept != nullptr && !TRY((*accept)(it->event))) continue;
    Event event = std::move(it->event);
    queuedBytes_ -= it->bytes;
    events_.erase(it);
    if (outputPaused_->Fired()) signalLocked();  // The read loop waits for this room.
    return event;
  }
  return std::nullopt;
}

base::Result<Event> Client::awaitEvent(const base::Context& ctx, const EventPredicate* accept) {
  auto replaced = [] {
    return base::Fail(Recovery(kConnectionReplaced, "event wait belongs to an earlier connection"));
  };
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = generation_;
  }
  for (;;) {
    std::shared_ptr<base::Signal> notify;
    {
      std::lock_guard lock(mu_);
      if (generation_ != generation) return replaced();
      if (std::optional<Event> event = TRY(takeEventLocked(accept))) return std::move(*event);
      // A closed connection's output still being read may bring more.
      if (failure_ && draining_ == 0) return base::Fail(failure_);
      notify = notify_;
    }
    if (ctx.Err()) break;
    base::SignalCase woken(notify.get());
    base::DoneCase ended(ctx);
    if (TRY(base::Select(woken, ended)) == 1) break;
  }
  // The context ended; what is already there still goes first.
  std::lock_guard lock(mu_);
  if (generation_ != generation) return replaced();
  if (std::optional<Event> event = TRY(takeEventLocked(accept))) return std::move(*event);
  if (failure_ && draining_ == 0) return base::Fail(failure_);
  return base::Fail(Recovery(kEventTimeout, ctx.Err().message()));
}

}  // namespace velmorrow::codex::appserver
