// Reading identities and group members out of `ps` answers.
#include "velmorrow/internal/nativeproc/identity.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "velmorrow/internal/nativeproc/process_table.h"

namespace velmorrow::internal::nativeproc {
namespace {

// Answers every ps run from fixed texts by its format argument.
class FixedTable final : public ProcessTable {
 public:
  std::map<std::string, base::Result<PsOutput>> Answers;
  base::Result<PsOutput> RunPs(const std::vector<std::string>& args) override {
    // args[1] is the format in both "-o FORMAT -p PID" and "-eo FORMAT" calls. A format with no
    // entry fails, so an unexpected call shows up as an error.
    auto it = Answers.find(args[1]);
    if (it == Answers.end()) return base::Fail(base::New("unexpected ps run"));
    return it->second;
  }
};

struct IdentityCase {
  const char* name;
  base::Result<PsOutput> lstart;
  base::Result<PsOutput> stat;
  const char* wantErr;  // Empty: success.
  Match wantMatch;
};

TEST(IdentityTest, CapturesAndMatches) {
  // The recorded start is "ps:" followed by the lstart text. Each case's ps answer is compared
  // against it.
  const Identity recorded{42, "ps:Mon Mar  2 10:00:00 2026"};
  // Running matches once the surrounding spaces and newline are trimmed. Zombie (state Z) and
  // Reused (another start) mismatch. Exit 1 with empty stderr reads as a vanished process. Exit 1
  // with stderr is an error naming the command, status and trimmed text, and leaves the match
  // Unknown.
  const IdentityCase cases[] = {
      {"Running", PsOutput{0, " Mon Mar  2 10:00:00 2026 \n", ""}, PsOutput{0, "Ss\n", ""}, "",
       Match::Match},
      {"Zombie", PsOutput{0, "Mon Mar  2 10:00:00 2026\n", ""}, PsOutput{0, "Z\n", ""}, "",
       Match::Mismatch},
      {"Reused", PsOutput{0, "Tue Mar  3 10:00:00 2026\n", ""}, PsOutput{0, "S\n", ""}, "",
       Match::Mismatch},
      {"Gone", PsOutput{1, "", ""}, PsOutput{0, "S", ""}, "process does not exist",
       Match::Mismatch},
      {"PsComplains", PsOutput{1, "", "ps: bad\n"}, PsOutput{0, "S", ""},
       "ps -o lstart= -p 42: exit status 1: ps: bad", Match::Unknown},
      {"PsMissing", base::Fail(base::New("no ps")), PsOutput{0, "S", ""}, "no ps", Match::Unknown},
      {"EmptyStart", PsOutput{0, " \n", ""}, PsOutput{0, "S", ""}, "process start time is empty",
       Match::Unknown},
      {"EmptyState", PsOutput{0, "Mon Mar  2 10:00:00 2026", ""}, PsOutput{0, "\n", ""},
       "process state is empty", Match::Unknown},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    FixedTable table;
    table.Answers.emplace("lstart=", c.lstart);
    table.Answers.emplace("stat=", c.stat);
    // The capture and the match below read the same fixed answers, so each case checks both paths
    // against one ps state.
    base::Result<Captured> captured = posixIdentity(table, 42);
    if (*c.wantErr == '\0') {
      ASSERT_TRUE(captured.has_value()) << captured.error().message();
      EXPECT_EQ(captured->ID.PID, 42);
    } else {
      ASSERT_FALSE(captured.has_value());
      EXPECT_EQ(captured.error().message(), c.wantErr);
    }
    // The MatchText strings are compared so that a failure prints readable names rather than enum
    // values.
    EXPECT_STREQ(MatchText(matchIdentity(table, recorded)), MatchText(c.wantMatch));
  }
}

TEST(IdentityTest, RefusesIdsBelowOne) {
  FixedTable table;
  // The table holds no answers, so this message shows that 0 is refused before any ps run; a run
  // would fail with "unexpected ps run".
  EXPECT_EQ(posixIdentity(table, 0).error().message(), "invalid argument");
}

TEST(IdentityTest, ReadsTheRealLeaderOfThisTest) {
  // The real system table and this test's own pid check the live path end to end.
  base::Result<Captured> self = posixIdentity(*SystemProcessTable(), getpid());
  ASSERT_TRUE(self.has_value()) << self.error().message();
  EXPECT_EQ(self->ID.StartTime.rfind("ps:", 0), 0u);
  EXPECT_EQ(matchIdentity(*SystemProcessTable(), self->ID), Match::Match);
}

TEST(IdentityTest, ListsOnlyTheGroupOfTheSession) {
  FixedTable table;
  table.Answers.emplace("pid=,pgid=,sid=", PsOutput{0,
                                                    "    1     1     1\n"
                                                    "  100   100   100\n"
                                                    "  101   100   100\n"
                                                    "  102   100    99\n"    // Another session.
                                                    "  103   103   100\n"    // Another group.
                                                    "  104   100\n"          // Two fields.
                                                    "  105   100   100 x\n"  // Four fields.
                                                    "  1x6   100   100\n"    // Not a number.
                                                    "\n"
                                                    "  107\t100\t100",
                                                    ""});
  // Only pids whose group and session both equal 100 are kept, in listing order. Pid 100, the
  // leader itself, is included. Lines without exactly three numeric fields are skipped, and tabs
  // count as separators (107).
  base::Result<std::vector<int>> pids = listGroup(table, 100, 100);
  ASSERT_TRUE(pids.has_value());
  EXPECT_EQ(*pids, (std::vector<int>{100, 101, 107}));
  // A failing listing becomes an error quoting the command, exit status and trimmed stderr.
  table.Answers.insert_or_assign("pid=,pgid=,sid=", PsOutput{1, "", "ps: no /proc\n"});
  EXPECT_EQ(listGroup(table, 100, 100).error().message(),
            "ps -eo pid=,pgid=,sid=: exit status 1: ps: no /proc");
}

}  // namespace
}  // namespace velmorrow::internal::nativeproc
