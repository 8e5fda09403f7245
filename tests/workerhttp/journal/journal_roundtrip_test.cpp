// The journal loader under mutated input: whatever a mutated file loads as, the
// journal's next save of it must load again to the same state, or the worker could
// not start after that save.
#include <gtest/gtest.h>

#include <random>

#include "workerhttp/journal/journal_decode.h"
#include "workerhttp/journal/journal_sample.h"
#include "workerhttp/journal/journal_state.h"

namespace workerhttp {
namespace {

// One random edit: a byte changed, a byte dropped, a slice repeated, or a digit
// swapped for another (which keeps most files loadable, where the interest lies).
std::string mutate(std::string text, std::mt19937& random) {
  if (text.empty()) return text;
  std::uniform_int_distribution<std::size_t> at(0, text.size() - 1);
  std::size_t i = at(random);
  switch (random() % 4) {
    case 0:
      text[i] = static_cast<char>(random() % 128);
      break;
    case 1:
      text.erase(i, 1);
      break;
    case 2: {
      std::size_t length = std::min<std::size_t>(random() % 64, text.size() - i);
      text.insert(i, text.substr(i, length));
      break;
    }
    default:
      for (std::size_t n = 0; n < text.size(); ++n, i = (i + 1) % text.size()) {
        if (text[i] >= '0' && text[i] <= '9') {
          text[i] = static_cast<char>('0' + random() % 10);
          break;
        }
      }
  }
  return text;
}

TEST(JournalRoundTripTest, WhateverLoadsSavesAsAFileThatLoadsTheSame) {
  const unsigned seed = std::random_device{}();
  RecordProperty("seed", static_cast<int>(seed));
  std::mt19937 random(seed);
  // The sample plus a staged event that no commit holds, numbered next to the queue:
  // such events join the queue at load, where one edited digit makes them collide.
  JournalState base = testing_support::SampleJournalState();
  base.pendingTerminalEvents["orphan"] = {testing_support::SampleEvent(5, "session-1", 0)};
  const std::string sample = EncodeJournal(base);
  int loaded = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = sample;
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits)
      text = mutate(std::move(text), random);
    auto state = DecodeJournal(text);
    if (!state) continue;
    ++loaded;
    auto again = DecodeJournal(EncodeJournal(*state));
    ASSERT_TRUE(again.has_value()) << "seed " << seed << ": " << again.error().message() << "\n"
                                   << text;
    ASSERT_EQ(*again, *state) << "seed " << seed << "\n" << text;
  }
  // The edits must leave enough files loadable for the property to be exercised.
  EXPECT_GT(loaded, 200);
}

}  // namespace
}  // namespace workerhttp
