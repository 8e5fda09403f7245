// The local catalogue adapters that local_adapters.cpp dispatches to, one file per group.
// Each takes the call's "inputs" object (an input of another JSON type than the adapter
// reads counts as empty text, textMember), blocks on the files and requests it makes, and
// answers its result object: failures are reported inside it, never returned.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace mcpserve {

class BackendHandler;
struct rawHTTPResponse;

// {"ok": false, "error": message}: how the settings, task-file and storage adapters
// report a failure.
nlohmann::json adapterFailure(std::string_view message);
// The value, or adapterFailure with the failure's text.
nlohmann::json adapterResult(base::Result<nlohmann::json> result);

// Fails with "GET <path>: the reply exceeds the 128 MiB download limit" when the raw
// request cut the body at its limit, so a cut download is never written as if whole.
base::Error checkWholeBody(const rawHTTPResponse& reply, std::string_view path);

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

// storage_adapter.cpp and storage_upload.cpp: "storage" "list", "create_directory",
// "delete", "download" and "upload".
nlohmann::json listStorageFiles(BackendHandler& handler, const base::Context& ctx,
                                const nlohmann::json& inputs);
nlohmann::json createStorageDirectory(BackendHandler& handler, const base::Context& ctx,
                                      const nlohmann::json& inputs);
nlohmann::json deleteStoragePath(BackendHandler& handler, const base::Context& ctx,
                                 const nlohmann::json& inputs);
nlohmann::json downloadStorageFile(BackendHandler& handler, const base::Context& ctx,
                                   const nlohmann::json& inputs);
nlohmann::json uploadStorageFile(BackendHandler& handler, const base::Context& ctx,
                                 const nlohmann::json& inputs);

}  // namespace mcpserve
