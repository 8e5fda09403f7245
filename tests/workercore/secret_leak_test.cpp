// No session capability may reach a log line or a file: every record that holds one
// is encoded (and printed the way a test or a log would) and the bytes are searched.
#include <string>

#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "base/sprintf.h"
#include "workercore/boundary_preparation.h"
#include "workercore/command.h"
#include "workercore/turn.h"

namespace workercore {
namespace {

constexpr const char* kSecret = "sk-capability-0123456789abcdef";

void expectNoSecret(const std::string& bytes) {
  EXPECT_EQ(bytes.find(kSecret), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("sk-capability"), std::string::npos) << bytes;
}

TEST(SecretLeakTest, CommandEncodingNeverCarriesTheCapability) {
  Command command;
  // UnmarshalJSON returns an error value that is empty on success, hence ASSERT_FALSE here and in
  // the other decodes.
  ASSERT_FALSE(
      command.UnmarshalJSON(base::Sprintf(R"({"id":"c","session_capability":%q})", kSecret)));
  // Proves the capability was decoded, so the checks below can't pass merely because the field was
  // dropped on the way in.
  ASSERT_EQ(command.SessionCapability.Reveal(), kSecret);
  expectNoSecret(command.ToJSON());
  base::json::Writer writer;
  command.WriteJSON(writer);
  expectNoSecret(writer.Bytes());
  // PrintToString is what gtest shows for a failed expectation, so the printed form must hide the
  // value as well.
  expectNoSecret(testing::PrintToString(command));
}

TEST(SecretLeakTest, BoundaryPreparationCommandsNeverCarryTheCapability) {
  BoundaryPreparation preparation;
  for (int i = 0; i < 3; ++i) {
    Command command;
    command.ID = base::Sprintf("c%d", i);
    command.SessionCapability = secret::NewValue(kSecret);
    preparation.Commands.push_back(command);
  }
  base::json::Writer writer;
  writer.BeginArray();
  // Each command writes itself into the one open array, which is how a batch of commands is
  // encoded together.
  for (const Command& command : preparation.Commands) command.WriteJSON(writer);
  writer.EndArray();
  expectNoSecret(writer.Bytes());
  expectNoSecret(testing::PrintToString(preparation));
}

TEST(SecretLeakTest, TurnPrintsWithoutTheCapability) {
  Turn turn;
  turn.SessionCapability = secret::NewValue(kSecret);
  turn.SessionID = "s";
  expectNoSecret(testing::PrintToString(turn));
}

// Encoding leaves the capability out, so a command decoded from stored JSON comes back with an
// empty capability and not the original one.
TEST(SecretLeakTest, JournalRoundTripDropsTheCapability) {
  Command command;
  command.ID = "c";
  command.SessionCapability = secret::NewValue(kSecret);
  Command stored;
  ASSERT_FALSE(stored.UnmarshalJSON(command.ToJSON()));
  EXPECT_TRUE(stored.SessionCapability.Empty());
  expectNoSecret(stored.ToJSON());
}

}  // namespace
}  // namespace workercore
