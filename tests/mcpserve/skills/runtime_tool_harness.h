// The tools that write agents' Skill and configuration files, against the fake backend,
// with the home, cache and data folders in a temporary folder of the test's own.
#pragma once

#include <filesystem>
#include <string>

#include "mcpserve/backend_tool_harness.h"
#include "mcpserve/runtime/runtime_layout.h"
#include "support/temp_dir.h"

namespace mcpservetest {

class RuntimeToolTest : public BackendToolTest {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.path().string())
        .Set("QUORBEL_CACHE_HOME", (home_.path() / "cache").string())
        .Set("QUORBEL_DATA_HOME", (home_.path() / "data").string())
        .Set("QUORBEL_PROFILE", std::nullopt)
        .Set("QUORBEL_RUNTIME_KEY", std::nullopt)
        .Set("QUORBEL_SESSION_ID", std::nullopt)
        .Set("QUORBEL_MACHINE_ID", "m-1");
    BackendToolTest::SetUp();
  }
  fakebackend::WorkspaceState& workspaces() { return backend_->State().Workspaces(); }
  mcpserve::RuntimeLayout layout() const {
    return mcpserve::RuntimeLayout::FromEnvironment(handler_->workDir());
  }
  std::filesystem::path work() const { return handler_->workDir(); }
  std::filesystem::path home() const { return home_.path(); }

  testsupport::TempDir home_;
};

}  // namespace mcpservetest
