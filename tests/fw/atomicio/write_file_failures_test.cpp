// Which failure WriteFile reports when its steps fail, and that it never leaves a
// temporary file behind unless removing it failed too.
#include <errno.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/os_error.h"
#include "fixture.h"
#include "fw/atomicio/atomicio.h"
#include "fw/atomicio/operations.h"
#include "support/files.h"

namespace {

using Names = std::vector<std::string>;

// Failures to inject; a null one lets the real step run.
struct Faults {
  // Each flag makes the matching step return its fixed error constant below; rename is injected
  // through the Rename slot rather than through the temporary file.
  bool write = false;
  bool sync = false;
  bool chmod = false;
  bool close = false;
  bool rename = false;
  int removeErrno = 0;  // The remove slot fails with this errno without removing.
};

// Fixed constants, so a case can expect the very error WriteFile returns; the "tmp" paths in them
// are labels only.
const base::Error kWriteErr = base::PathError("write", "tmp", ENOSPC);
const base::Error kSyncErr = base::PathError("sync", "tmp", EIO);
const base::Error kChmodErr = base::PathError("chmod", "tmp", EPERM);
const base::Error kCloseErr = base::PathError("close", "tmp", EIO);
const base::Error kRenameErr = base::PathError("rename", "tmp dst", EXDEV);

// A real temporary file whose steps fail on cue (after the real step has run, so
// the file's state stays as the platform left it).
class FaultyTempFile final : public atomicio::TempFile {
 public:
  FaultyTempFile(std::unique_ptr<atomicio::TempFile> real, Faults faults)
      : real_(std::move(real)), faults_(faults) {}
  base::Error Chmod(mode_t mode) override {
    return pick(real_->Chmod(mode), faults_.chmod, kChmodErr);
  }
  base::Error Close() override { return pick(real_->Close(), faults_.close, kCloseErr); }
  const std::string& Name() const override { return real_->Name(); }
  base::Error Sync() override { return pick(real_->Sync(), faults_.sync, kSyncErr); }
  base::Error Write(std::string_view data) override {
    return pick(real_->Write(data), faults_.write, kWriteErr);
  }

 private:
  // The real step has already run, so a scripted Write failure still leaves the data written; when
  // fail is set the real result, success or not, is dropped.
  static base::Error pick(base::Error real, bool fail, const base::Error& injected) {
    return fail ? injected : real;
  }
  std::unique_ptr<atomicio::TempFile> real_;
  Faults faults_;
};

struct FailureCase {
  const char* name;
  Faults faults;
  // Points at the constant WriteFile must return.
  const base::Error* want;
  bool tempStays;  // The scripted remove slot removes nothing.
};

const base::Error kRemoveErr = base::PathError("remove", "tmp", EACCES);

// Worked cases: in CloseFailureReplacesWriteFailure the write fails with ENOSPC and the close with
// EIO, and kCloseErr must come back, so a close failure takes precedence over an earlier step's.
// In RemovalOfAnAbsentFileIsNoFailure the remove slot answers ENOENT, which is ignored, so the
// write's ENOSPC is returned, yet the file stays because that slot removed nothing.
const FailureCase kFailureCases[] = {
    {"WriteFails", {.write = true}, &kWriteErr, false},
    {"CloseFailureReplacesWriteFailure", {.write = true, .close = true}, &kCloseErr, false},
    {"SyncFails", {.sync = true}, &kSyncErr, false},
    {"CloseFailureReplacesSyncFailure", {.sync = true, .close = true}, &kCloseErr, false},
    {"ChmodFails", {.chmod = true}, &kChmodErr, false},
    {"CloseFailureReplacesChmodFailure", {.chmod = true, .close = true}, &kCloseErr, false},
    {"CloseFails", {.close = true}, &kCloseErr, false},
    {"RenameFails", {.rename = true}, &kRenameErr, false},
    {"RemovalOfAnAbsentFileIsNoFailure", {.write = true, .removeErrno = ENOENT}, &kWriteErr, true},
    {"RemovalFailureReplacesWriteFailure",
     {.write = true, .removeErrno = EACCES},
     &kRemoveErr,
     true},
    {"RemovalFailureReplacesRenameFailure",
     {.rename = true, .removeErrno = EACCES},
     &kRemoveErr,
     true},
};

class WriteFileFailureTest : public atomiciotest::AtomicioTest,
                             public testing::WithParamInterface<FailureCase> {};

TEST_P(WriteFileFailureTest, ReportsThePrescribedFailureAndKeepsTheOldContent) {
  const FailureCase& c = GetParam();
  testsupport::WriteFileText(At("state.json"), "old");
  atomicio::Operations& ops = atomicio::Ops();
  ops.CreateTemp =
      [&c](const std::string& dir,
           const std::string& pattern) -> base::Result<std::unique_ptr<atomicio::TempFile>> {
    // TRY returns the real creation error at once; otherwise the real temporary file, already
    // created in the scratch folder, is wrapped.
    auto real = TRY(atomicio::DefaultOperations().CreateTemp(dir, pattern));
    return std::make_unique<FaultyTempFile>(std::move(real), c.faults);
  };
  if (c.faults.rename)
    ops.Rename = [](const std::string&, const std::string&) { return kRenameErr; };
  if (c.faults.removeErrno != 0) {
    // Reports the configured errno under the real path and removes nothing.
    ops.Remove = [&c](const std::string& path) {
      return base::PathError("remove", path, c.faults.removeErrno);
    };
  }

  base::Error err = atomicio::WriteFile(At("state.json"), "new", 0600);

  ASSERT_TRUE(err);
  // kRemoveErr carries the path "tmp", but the slot reports the real path, so only the errno can
  // be compared.
  if (c.want == &kRemoveErr) {
    EXPECT_TRUE(base::IsErrno(err, EACCES)) << err.message();
  } else {
    EXPECT_EQ(err, *c.want) << err.message();
  }
  // In every case state.json keeps "old", so a failure at any step leaves the old content in
  // place.
  EXPECT_EQ(testsupport::ReadFileText(At("state.json")), "old");
  // One entry is state.json alone; two means the temporary file was left beside it.
  EXPECT_EQ(testsupport::DirEntries(dir_.path()).size(), c.tempStays ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, WriteFileFailureTest, testing::ValuesIn(kFailureCases),
                         [](const auto& row) { return std::string(row.param.name); });

class WriteFileCreateTest : public atomiciotest::AtomicioTest {};

// When creation fails no temporary file exists, so WriteFile returns the creation error as it is
// and never calls Remove.
TEST_F(WriteFileCreateTest, ACreationFailureIsReturnedUnchangedAndNothingIsRemoved) {
  const base::Error createErr = base::PathError("open", "tmp", EACCES);
  int removals = 0;
  atomicio::Ops().CreateTemp = [&createErr](const std::string&, const std::string&)
      -> base::Result<std::unique_ptr<atomicio::TempFile>> { return base::Fail(createErr); };
  atomicio::Ops().Remove = [&removals](const std::string&) -> base::Error {
    ++removals;
    return nullptr;
  };
  EXPECT_EQ(atomicio::WriteFile(At("state.json"), "new", 0600), createErr);
  EXPECT_EQ(removals, 0);
}

}  // namespace
