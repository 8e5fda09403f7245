// The local catalogue adapters that work on this machine's files: the project settings, the
// file viewer and task files, one file per group, dispatched to by catalog/local_adapters.cpp.
// Each takes the call's "inputs" object (an input of another JSON type than the adapter
// reads counts as empty text, textMember), blocks on the files and requests it makes, and
// answers its result object: failures are reported inside it, never returned.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"

namespace mcpserve {

class BackendHandler;

// settings_adapter.cpp: "project-settings" "get", "set_apis" and "set_skills".
nlohmann::json getProjectSettings(BackendHandler& handler, const base::Context& ctx,
                                  const nlohmann::json& inputs);
nlohmann::json setProjectAPIs(BackendHandler& handler, const base::Context& ctx,
                              const nlohmann::json& inputs);
nlohmann::json setProjectSkills(BackendHandler& handler, const base::Context& ctx,
                                const nlohmann::json& inputs);

// file_viewer.cpp: "file-viewer", any endpoint. Reports failures as {"error": text}.
nlohmann::json sendFileToUser(BackendHandler& handler, const base::Context& ctx,
                              const nlohmann::json& inputs);

// task_files.cpp: "task-files" "upload" and "download".
nlohmann::json uploadTaskFile(BackendHandler& handler, const base::Context& ctx,
                              const nlohmann::json& inputs);
nlohmann::json downloadTaskFile(BackendHandler& handler, const base::Context& ctx,
                                const nlohmann::json& inputs);

}  // namespace mcpserve
