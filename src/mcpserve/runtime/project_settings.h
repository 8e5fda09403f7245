// The project settings file: the catalogue APIs ("apis") and Skills ("skills") chosen for
// a workspace, kept per workspace in the user's data folder or, project-local, inside the
// work directory. Other keys in the file are the user's and survive every rewrite.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace mcpserve {

enum class ProjectLocal { No, Yes };

// W/.quorbel/settings.json when project-local; otherwise
// D/P/workspaces/workspace-<workspaceHash(W)>/settings.json, where D is QUORBEL_DATA_HOME
// as given, else XDG_DATA_HOME/quorbel, else <home>/.local/share/quorbel, and P is
// QUORBEL_PROFILE or "prod" (each variable trimmed, read now). An unknown home counts as
// "" and the path is then relative. Touches no file apart from resolving W's links.
std::string projectSettingsPath(std::string_view workDir, ProjectLocal local);

// The whole settings object, other keys included, with "apis": [] and "skills": [] added
// where they are absent (a null stays null); {} plus those for a missing file. Fails as
// readJSONObject does (not JSON, not an object, a link on the way, unreadable).
base::Result<nlohmann::json> readProjectSettings(std::string_view workDir, ProjectLocal local);

// Reads the settings as readProjectSettings does, sets `key` to `values` with exact
// duplicates removed (the first kept, order kept, nothing trimmed), writes the whole
// object back (keys in byte order, indented, 0600, through the safe writer) and returns
// what it wrote. A failed read or write leaves the previous file in place. Takes no lock:
// concurrent writers may lose one change, so callers that must not hold their own.
base::Result<nlohmann::json> writeProjectSettingStrict(std::string_view workDir,
                                                       std::string_view key,
                                                       const std::vector<std::string>& values,
                                                       ProjectLocal local);

}  // namespace mcpserve
