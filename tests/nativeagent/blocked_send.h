// A stop that comes while the session's loop is blocked writing an input the agent
// no longer reads, as a user's stop does while a stuck agent holds the write.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/concurrency/chan.h"
#include "base/concurrency/context.h"
#include "support/files.h"
#include "workercore/native_receipt.h"
#include "workercore/session.h"

namespace nativeagent {

// Sends a 300 KiB input on a thread of its own and, once the fake wrote to the FIFO
// `began` (after reading the input's first byte), stops the session on another
// thread. Returns how the send ended: its failure, a note when it went through, or
// a note and a test failure when it was still blocked 10 s after the stop began.
inline std::string stopBehindABlockedSend(workercore::Session& session, const std::string& began) {
  auto sent = base::MakeChan<std::string>(1);
  std::thread sender([&] {
    base::Result<workercore::NativeReceipt> receipt =
        session.Send(base::Context::Background(), "cmd-big", std::string(300 << 10, 'x'));
    (void)sent->TrySend(receipt ? std::string("sent") : receipt.error().message());
  });
  EXPECT_EQ(testsupport::ReadFileText(began), "done\n");  // The write began.
  auto stopped = base::MakeChan<std::string>(1);
  std::thread stopper(
      [&] { (void)stopped->TrySend(session.Stop(base::Context::Background()).message()); });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  base::Result<std::optional<std::string>> outcome = sent->Recv(ctx);
  cancel();
  EXPECT_TRUE(outcome && *outcome) << "the send was still blocked after the stop";
  stopper.join();
  EXPECT_EQ(stopped->TryRecv().value_or(std::nullopt).value_or("no stop"), "");
  (void)session.Close();  // Cuts a send the stop left blocked, so the sender ends.
  sender.join();
  return outcome && *outcome ? **outcome : "blocked";
}

}  // namespace nativeagent
