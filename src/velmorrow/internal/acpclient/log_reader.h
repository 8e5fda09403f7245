// The agent's standard error read for what a classifier finds in it, on a thread of
// its own: a slow classifier or a flood of log lines never holds back the read loop,
// which takes standard output (the protocol) first. The log is only a log, so a chunk
// that finds the queue full is dropped, and no line it tore is classified.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/concurrency/chan.h"
#include "base/concurrency/owned_threads.h"
#include "base/error.h"

namespace velmorrow::internal::acpclient {

// Offer is for one thread (the read loop); the rest is safe from any thread. The
// destructor finishes.
class logReader {
 public:
  // Chunks queued between the read loop and the classifying thread.
  static constexpr std::size_t kQueuedChunks = 64;

  // `classify` gets every trimmed, non-empty line short enough to say something.
  explicit logReader(std::function<void(std::string_view line)> classify);
  logReader(const logReader&) = delete;
  logReader& operator=(const logReader&) = delete;
  ~logReader() { Finish(); }

  // Starts the classifying thread; without it every chunk is dropped.
  [[nodiscard]] base::Error Start();
  // Queues a chunk without waiting; a full queue drops it. `afterLoss`: chunks
  // before it were dropped on the way here.
  void Offer(std::string chunk, bool afterLoss);
  // The log has ended: its last unterminated line is classified too (unless chunks
  // before its end were dropped), and the call returns once every queued line has
  // been. For Offer's thread.
  void Finish();

 private:
  struct chunk {
    std::string data;
    bool afterLoss = false;  // Chunks before it were dropped.
  };

  void run();

  const std::function<void(std::string_view)> classify_;
  const std::shared_ptr<base::Chan<chunk>> chunks_ = base::MakeChan<chunk>(kQueuedChunks);
  bool lost_ = false;  // A chunk was dropped since the last one queued; Offer's only.
  // Set by Finish when the log's last chunks were dropped: its last line is torn.
  std::atomic<bool> endsTorn_{false};
  base::OwnedThreads thread_;
};

}  // namespace velmorrow::internal::acpclient
