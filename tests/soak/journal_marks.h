// What a killed worker had journalled of its agents' output, read from the state it
// left for its next life: how far it had come in each agent's stream. Only the soak's
// marks are looked for (agent_record.h's Marks), in whatever record holds a session's
// id, so that the journal's layout (the whole file and its tail of changes) may change
// without this reader knowing it.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace soak {

// By session id, the marks of that session that the journal files in `stateDir`
// ("journal-*.json" and the tails of changes beside them) hold anywhere in a record
// that names the session ("session_id"). A file or line that does not read as JSON is
// passed over.
std::map<std::string, std::set<std::string>> JournalledMarks(const std::filesystem::path& stateDir);

}  // namespace soak
