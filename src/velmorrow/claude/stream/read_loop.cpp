// The client's read loop: the agent's output chunks become lines, lines become
// events, and result lines answer the prompts the agent has echoed.
#include <algorithm>
#include <optional>
#include <string>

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

// What a user line says of the inputs it replays.
struct userLine {
  // The message's text, or its text blocks run together; none for a line without text
  // (a tool's result). The agent replays the inputs a turn took together as one block
  // each, a line feed added to each but the last (as one text joined by line feeds when
  // they came as texts): either way, their prompts joined by a line feed.
  std::optional<std::string> text;
  bool flaggedReplay = false;  // The agent marks its echoes of input as replays.
};

userLine readUserLine(const nlohmann::json& line) {
  userLine read;
  auto flag = line.find("isReplay");
  read.flaggedReplay = flag != line.end() && flag->is_boolean() && flag->get<bool>();
  auto message = line.find("message");
  if (message == line.end() || !message->is_object()) return read;
  auto content = message->find("content");
  if (content == message->end()) return read;
  if (content->is_string()) {
    read.text = content->get<std::string>();
    return read;
  }
  if (!content->is_array()) return read;
  for (const nlohmann::json& block : *content) {
    if (!block.is_object()) continue;
    auto part = block.find("text");
    if (part == block.end() || !part->is_string()) continue;
    if (!read.text) read.text.emplace();
    *read.text += part->get_ref<const std::string&>();
  }
  return read;
}

// Drops `prefix` from the front of `text` when it is there.
bool consumePrefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace

// A replay holds one or more whole prompts, the oldest not yet replayed first, their
// texts joined by a line feed: the agent takes the inputs queued during a turn
// together. Each of those is marked, once; a prompt whose text another's contains, or
// equals, waits for its own replay. Each prompt added to a run lengthens its text, so
// at most one run makes up the whole text. A replay the agent flags as one but whose
// text makes up no such run (reworded on the way) still takes the oldest prompt; any
// other user line (a tool's result) takes none.
void Client::markReplayed(const std::vector<std::shared_ptr<Pending>>& waiting,
                          const nlohmann::json& line) {
  // The prompts marked before wait for their result ahead of the rest.
  auto oldest =
      std::ranges::find_if(waiting, [](const auto& pending) { return !pending->replayed_; });
  if (oldest == waiting.end()) return;
  const userLine read = readUserLine(line);
  auto taken = oldest;
  if (read.text) {
    std::string_view rest = *read.text;
    for (auto next = oldest; next != waiting.end(); ++next) {
      const std::string& prompt = (*next)->text_;
      if (next != oldest && !consumePrefix(rest, "\n")) break;
      if (!consumePrefix(rest, prompt)) break;
      if (rest.empty()) {
        taken = next + 1;
        break;
      }
    }
  }
  if (taken == oldest && read.flaggedReplay) taken = oldest + 1;
  for (auto next = oldest; next != taken; ++next) (*next)->replayed_ = true;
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
      if (event.Type == "user") markReplayed(waiting, decoded->value);
      for (const std::shared_ptr<Pending>& pending : waiting) {
        if (pending->replayed_) ++pending->lines_;
      }
      if (event.Type == "result") {
        completed = prompts_.Take([](const auto& pending) { return pending->replayed_; });
        // A turn the agent ended before it echoed any prompt (an interrupt during its
        // start, say) can only be the oldest prompt's: a later prompt's echo must not
        // hand that prompt the next turn's result.
        if (completed.empty()) completed = prompts_.TakeOldest(1);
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
