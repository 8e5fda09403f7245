#include "workerhttp/execution/event_change_saves.h"

#include <gtest/gtest.h>

namespace {

using workerhttp::eventChangeSaves;

// A flood's shape: each group is appended (Sequences after the last) and seals the open
// run before it. A batch sealed by an earlier group's save waits for that save only.
TEST(EventChangeSavesTest, ABatchWaitsForTheSaveOfItsOwnLastChange) {
  eventChangeSaves saves;
  saves.Changed("s1", 1, 1, 0);    // Events 1-100 queued by save 1.
  saves.Changed("s1", 101, 2, 0);  // Events 101-200 queued by save 2 ...
  saves.Changed("s1", 1, 2, 0);    // ... which seals 1-128.
  saves.Changed("s1", 201, 3, 0);  // Events 201-300 by save 3, sealing 129-256.
  saves.Changed("s1", 129, 3, 0);
  EXPECT_EQ(saves.SaveFor("s1", 128), 2u);
  EXPECT_EQ(saves.SaveFor("s1", 256), 3u);
  EXPECT_EQ(saves.SaveFor("s2", 256), 0u);
  // A renumbering touches every event: every batch waits for its save.
  saves.Changed("s1", 0, 4, 1);
  EXPECT_EQ(saves.SaveFor("s1", 1), 4u);
  // Once saved, nothing is held back and nothing is kept.
  saves.Changed("s1", 301, 5, 4);
  EXPECT_EQ(saves.SaveFor("s1", 128), 0u);
  EXPECT_EQ(saves.SaveFor("s1", 301), 5u);
  saves.Changed("s1", 401, 6, 6);
  EXPECT_EQ(saves.SaveFor("s1", 999), 0u);
}

TEST(EventChangeSavesTest, AForgottenSessionHoldsNothingBack) {
  eventChangeSaves saves;
  saves.Changed("s1", 1, 7, 0);
  saves.Changed("s2", 2, 7, 0);
  saves.Forget("s1");
  EXPECT_EQ(saves.SaveFor("s1", 10), 0u);
  EXPECT_EQ(saves.SaveFor("s2", 10), 7u);
}

}  // namespace
