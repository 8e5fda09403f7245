/*
 * Checks which failures FlushDirectory tolerates and which it returns, by replacing the
 * OpenDirectory slot with one that either fails the open or hands back a ScriptedDirectory whose
 * Sync and Close give the errors a case asks for. The fixture's TearDown puts the platform
 * operations back after each test. One table-driven test covers the combinations of open, flush
 * and close failures. Two more tests use the real folder: one flushes it and refuses a missing
 * one, and one shows that WriteFile still succeeds when its folder flush fails in a tolerated way.
 */
#include <errno.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/system/os_error.h"
#include "fixture.h"
#include "fw/atomicio/atomicio.h"
#include "fw/atomicio/operations.h"
#include "support/files.h"

namespace {

// A folder handle whose flush and close give the failures a case asks for.
class ScriptedDirectory final : public atomicio::Directory {
 public:
  ScriptedDirectory(base::Error syncErr, base::Error closeErr)
      : syncErr_(std::move(syncErr)), closeErr_(std::move(closeErr)) {}
  base::Error Close() override { return closeErr_; }
  base::Error Sync() override { return syncErr_; }

 private:
  base::Error syncErr_;
  base::Error closeErr_;
};

struct FlushCase {
  const char* name;
  int openErrno;   // 0: the open succeeds.
  int syncErrno;   // 0: the flush succeeds.
  int closeErrno;  // 0: the close succeeds.
  int wantErrno;   // 0: success.
  const char* wantOp;
};

// Worked case: in CloseFailureComesFirst the flush fails with EIO and the close with EBADF, and
// the call must report the close's EBADF, so a close failure outranks even a flush failure that is
// not tolerated.
constexpr FlushCase kFlushCases[] = {
    {"AllSucceed", 0, 0, 0, 0, ""},
    {"OpenRefusedWithEPERMIsTolerated", EPERM, 0, 0, 0, ""},
    {"OpenRefusedWithEINVALIsTolerated", EINVAL, 0, 0, 0, ""},
    {"OpenFailsOtherwise", EACCES, 0, 0, EACCES, "open"},
    {"FlushEINVALIsTolerated", 0, EINVAL, 0, 0, ""},
    {"FlushENOTSUPIsTolerated", 0, ENOTSUP, 0, 0, ""},
    {"FlushEOPNOTSUPPIsTolerated", 0, EOPNOTSUPP, 0, 0, ""},
    {"FlushEPERMIsTolerated", 0, EPERM, 0, 0, ""},
    {"FlushEIOFails", 0, EIO, 0, EIO, "sync"},
    {"CloseFailureComesFirst", 0, EIO, EBADF, EBADF, "close"},
    {"CloseFailureAlone", 0, 0, EBADF, EBADF, "close"},
    {"CloseFailureBeatsATolerableFlushFailure", 0, EPERM, EBADF, EBADF, "close"},
};

class FlushDirectoryTest : public atomiciotest::AtomicioTest,
                           public testing::WithParamInterface<FlushCase> {};

TEST_P(FlushDirectoryTest, ToleratesOnlyTheListedFailures) {
  const FlushCase& c = GetParam();
  atomicio::Ops().OpenDirectory =
      [&c](const std::string& path) -> base::Result<std::unique_ptr<atomicio::Directory>> {
    if (c.openErrno != 0) return base::Fail(base::PathError("open", path, c.openErrno));
    // An errno of 0 becomes a null Error, so that step succeeds; any other errno becomes a
    // PathError carrying the op name that wantOp is later compared against.
    auto failure = [&path](const char* op, int errnum) -> base::Error {
      return errnum == 0 ? nullptr : base::PathError(op, path, errnum);
    };
    return std::make_unique<ScriptedDirectory>(failure("sync", c.syncErrno),
                                               failure("close", c.closeErrno));
  };

  base::Error err = atomicio::FlushDirectory(dir_.path().string());

  if (c.wantErrno == 0) {
    EXPECT_FALSE(err) << err.message();
    return;
  }
  // ASSERT rather than EXPECT, so the As<OSError> dereference below runs only once the error is
  // known to be an OS error with the expected errno.
  ASSERT_TRUE(base::IsErrno(err, c.wantErrno)) << err.message();
  EXPECT_EQ(base::As<base::OSError>(err)->Op, c.wantOp);
}

INSTANTIATE_TEST_SUITE_P(Table, FlushDirectoryTest, testing::ValuesIn(kFlushCases),
                         [](const auto& row) { return std::string(row.param.name); });

class FlushDirectoryDefaultTest : public atomiciotest::AtomicioTest {};

TEST_F(FlushDirectoryDefaultTest, FlushesARealFolderAndRefusesAMissingOne) {
  EXPECT_FALSE(atomicio::FlushDirectory(dir_.path().string()));
  // With the platform operations in place, the real open of a missing path gives ENOENT, which is
  // not among the tolerated open errors EPERM and EINVAL.
  base::Error err = atomicio::FlushDirectory(At("missing"));
  EXPECT_TRUE(base::IsErrno(err, ENOENT)) << err.message();
}

TEST_F(FlushDirectoryDefaultTest, AToleratedFolderFlushFailureStillMakesTheWriteSucceed) {
  // EINVAL and EPERM are two of the flush errnos the table tolerates; the close reports success,
  // and the write must still replace the file's content.
  for (int errnum : {EINVAL, EPERM}) {
    SCOPED_TRACE(errnum);
    atomicio::Ops().OpenDirectory =
        [errnum](const std::string& path) -> base::Result<std::unique_ptr<atomicio::Directory>> {
      return std::make_unique<ScriptedDirectory>(base::PathError("sync", path, errnum), nullptr);
    };
    EXPECT_FALSE(atomicio::WriteFile(At("state.json"), "new", 0600));
    EXPECT_EQ(testsupport::ReadFileText(At("state.json")), "new");
  }
}

}  // namespace
