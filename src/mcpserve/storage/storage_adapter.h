// The "storage" catalogue adapter: the user's file storage at the service, over its WebDAV
// and upload services, dispatched to by catalog/local_adapters.cpp.
// Each takes the call's "inputs" object (an input of another JSON type than the adapter
// reads counts as empty text, textMember), blocks on the files and requests it makes, and
// answers its result object: failures are reported inside it, never returned.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"

namespace mcpserve {

class BackendHandler;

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
