// The client's read loop: the agent's output chunks become lines, lines become
// events, and result lines answer the prompts the agent has echoed.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/concurrency/chan.h"
#include "base/concurrency/select.h"
#include "base/sprintf.h"
#include "base/text/strings.h"
#include "velmorrow/claude/stream/client.h"
#include "velmorrow/claude/stream/errors.h"
#include "velmorrow/claude/stream/event_line.h"
#include "velmorrow/internal/lines/line_buffer.h"
#include "velmorrow/internal/lines/tail.h"
#include "velmorrow/internal/nativeproc/process.h"

namespace velmorrow::claude::stream {
namespace {

// One line may be this long; a longer one is a protocol violation.
constexpr std::size_t kMaxLineBytes = 4 << 20;
constexpr std::size_t kStderrTailBytes = 32768;

// The texts of a user line's message, run together: a replay of inputs the agent
// took together holds each of them.
std::string replayedText(const nlohmann::json& line) {
  auto message = line.find("message");
  if (message == line.end() || !message->is_object()) return "";
  auto content = message->find("content");
  if (content == message->end()) return "";
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  if (!content->is_array()) return text;
  for (const nlohmann::json& block : *content) {
    if (!block.is_object()) continue;
    auto part = block.find("text");
    if (part != block.end() && part->is_string())
      text += part->get_ref<const std::string&>() + "\n";
  }
  return text;
}

}  // namespace

// A user line takes the oldest prompt not yet replayed, and with it the prompts after
// that the line holds too: the agent replays the inputs queued during a turn, which it
// takes together, as one message.
void Client::markReplayed(const std::vector<std::shared_ptr<Pending>>& waiting,
                          std::string_view text) {
  bool first = true;
  for (const std::shared_ptr<Pending>& pending : waiting) {
    if (pending->replayed_) continue;
    if (!first && (pending->text_.empty() || text.find(pending->text_) == std::string::npos))
      return;
    pending->replayed_ = true;
    first = false;
  }
}

void Client::readLoop() {
  internal::nativeproc::OwnedProcess& process = *process_;
  internal::lines::LineBuffer lines;
  // After an over-long line nothing more is parsed, so memory stays bounded and no
  // line is read out of its context.
  bool unreadable = false;
  bool abandoned = false;
  auto giveUp = [&](const base::Error& err) {
    unreadable = true;
    lines.Discard();
    fail(err);
    // The agent is failed either way; a stop that fails leaves it to the close.
    (void)process.Stop(options_.StopGrace);
  };
  for (;;) {
    std::optional<internal::nativeproc::OutputEvent> next;
    base::RecvCase<internal::nativeproc::OutputEvent> received(process.Events(), &next);
    base::DoneCase abandon(readLoop_.Abandoned());
    base::Result<std::size_t> fired = base::Select(received, abandon);
    if (!fired || *fired == 1) {
      abandoned = true;
      break;
    }
    if (!next) break;
    internal::nativeproc::OutputEvent& chunk = *next;
    if (chunk.Err) {
      fail(chunk.Err);
      continue;
    }
    if (chunk.Stream == "stderr") {
      appendStderr(chunk.Data);
      continue;
    }
    if (chunk.Stream != "stdout" || unreadable) continue;
    // Output is lost only once the agent is being stopped; a line it tore is not read.
    if (chunk.AfterLoss) lines.Lose();
    lines.Append(chunk.Data);
    while (std::optional<std::string> line = lines.Next()) handleLine(base::TrimSpace(*line));
    if (lines.Unread() > kMaxLineBytes) giveUp(ErrProtocolViolation);
  }
  if (!base::TrimSpace(lines.Remainder()).empty()) {
    fail(base::Errorf("%w: unterminated JSON", ErrProtocolViolation));
  }
  if (abandoned) {
    fail(base::Errorf("claude stream: process abandoned: %w", readLoop_.Abandoned().Err()));
  } else {
    internal::nativeproc::ExitResult exit = process.Wait();
    fail(base::Errorf("claude stream: process exited %d: %v", exit.ExitCode,
                      exit.Err ? exit.Err.message() : "exit status 0"));
  }
  finish();
}

void Client::handleLine(std::string_view line) {
  if (line.empty()) return;
  base::Result<decodedLine> decoded = decodeLine(line);
  if (!decoded) {
    fail(decoded.error());
    return;
  }
  const Event& event = decoded->event;
  std::vector<std::shared_ptr<Pending>> completed;
  base::Error mismatch;
  {
    std::lock_guard lock(mu_);
    if (!event.SessionID.empty() && !sessionID_.empty() && event.SessionID != sessionID_) {
      mismatch = base::Errorf("%w: expected %s received %s", ErrSessionMismatch, sessionID_,
                              event.SessionID);
    } else {
      if (!event.SessionID.empty()) sessionID_ = event.SessionID;
      const std::vector<std::shared_ptr<Pending>>& waiting = prompts_.Waiting();
      if (event.Type == "user") markReplayed(waiting, replayedText(decoded->value));
      for (const std::shared_ptr<Pending>& pending : waiting) {
        if (pending->replayed_) ++pending->lines_;
      }
      if (event.Type == "result") {
        completed = prompts_.Take([](const auto& pending) { return pending->replayed_; });
      }
    }
  }
  if (mismatch) {
    fail(mismatch);
    return;
  }
  if (events_->TrySend(event)) dropped_.fetch_add(1);
  if (!completed.empty()) completePrompts(decoded->value, line, completed);
  // The agent would retry a refused key for minutes before its result says so; no
  // retry can mend it, so the turn fails now, and with it every later prompt.
  if (std::optional<refusedCredentials> refused = credentialsRefused(decoded->value)) {
    auto failed = std::make_shared<TurnError>();
    failed->Subtype = "api_retry";
    failed->Message = refused->Message;
    failed->Status = refused->Status;
    failed->Stderr = StderrTail();
    failed->Result = std::string(line);
    fail(base::Error(std::move(failed)));
  }
}

void Client::completePrompts(const nlohmann::json& result, std::string_view line,
                             const std::vector<std::shared_ptr<Pending>>& completed) {
  {
    std::lock_guard cancelLock(cancelMu_);
    interruptRequested_ = false;
  }
  turnOutcome outcome = resultOutcome(result);
  std::string sessionID = SessionID();
  std::string stderrTail = StderrTail();
  base::Error err;
  if (sessionID.empty()) {
    err = base::Errorf("%w: result arrived before session initialization", ErrProtocolViolation);
  } else if (outcome.Subtype != "success" || outcome.IsError) {
    auto failed = std::make_shared<TurnError>();
    failed->Subtype = outcome.Subtype;
    failed->Message = outcome.Message;
    failed->Status = outcome.Status;
    failed->Stderr = stderrTail;
    failed->Result = std::string(line);
    err = base::Error(std::move(failed));
  }
  std::vector<std::int64_t> together;
  for (const std::shared_ptr<Pending>& pending : completed)
    together.push_back(pending->RequestID());
  for (const std::shared_ptr<Pending>& pending : completed) {
    if (err) {
      pending->Deliver(base::Fail(err));
      continue;
    }
    std::uint64_t lines = 0;
    {
      std::lock_guard lock(mu_);
      lines = pending->lines_;
    }
    pending->Deliver(Receipt{sessionID, pending->RequestID(), outcome.StopReason, lines,
                             std::string(line), together});
  }
}

void Client::appendStderr(std::string_view chunk) {
  std::lock_guard lock(mu_);
  internal::lines::AppendTail(stderr_, chunk, kStderrTailBytes);
}

void Client::fail(const base::Error& err) {
  std::lock_guard lock(mu_);
  prompts_.Fail(err);
}

void Client::finish() {
  std::call_once(finished_, [this] {
    events_->Close();
    done_.Fire();
  });
}

}  // namespace velmorrow::claude::stream
