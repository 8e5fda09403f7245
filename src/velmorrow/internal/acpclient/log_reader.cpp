/*
 * Carries the agent's standard error from the read loop through a bounded queue to one thread that
 * splits it into lines and classifies them. Offer marks a chunk that follows dropped ones. Finish
 * closes the queue and joins the thread, which then classifies what is left.
 */
#include "velmorrow/internal/acpclient/log_reader.h"

#include <optional>
#include <utility>

#include "base/concurrency/context.h"
#include "base/text/strings.h"
#include "velmorrow/internal/lines/line_buffer.h"

namespace velmorrow::internal::acpclient {
namespace {

// A log line this long says nothing a classifier could use.
constexpr std::size_t kMaxLogLineBytes = 4 << 20;

}  // namespace

logReader::logReader(std::function<void(std::string_view line)> classify)
    : classify_(std::move(classify)) {}

base::Error logReader::Start() {
  return thread_.Start([this] { run(); });
}

void logReader::Offer(std::string data, bool afterLoss) {
  // A failed send is a drop; the next chunk that gets queued carries afterLoss, so the line the
  // drop tore is not classified.
  if (chunks_->TrySend(chunk{std::move(data), lost_ || afterLoss})) {
    lost_ = true;
    return;
  }
  lost_ = false;
}

void logReader::Finish() {
  if (lost_) endsTorn_ = true;
  chunks_->Close();
  thread_.JoinAll();
}

void logReader::run() {
  lines::LineBuffer buffer;
  for (;;) {
    base::Result<std::optional<chunk>> next = chunks_->Recv(base::Context::Background());
    if (!next || !*next) break;
    if ((*next)->afterLoss) buffer.Lose();
    buffer.Append((*next)->data);
    while (std::optional<std::string> line = buffer.Next()) {
      std::string_view trimmed = base::TrimSpace(*line);
      if (!trimmed.empty()) classify_(trimmed);
    }
    // Output that runs past kMaxLogLineBytes without a line end is discarded rather than kept
    // growing.
    if (buffer.Unread() > kMaxLogLineBytes) buffer.Discard();
  }
  if (endsTorn_) buffer.Lose();
  std::string rest(base::TrimSpace(buffer.Remainder()));
  if (!rest.empty()) classify_(rest);
}

}  // namespace velmorrow::internal::acpclient
