// The terminal commit's pure parts: the staged commit's identity, the body of POST
// /worker/session-executions/{exec}/terminal-commit, and the worker-report body of
// POST /worker/sessions/{sid}/output.
#pragma once

#include <string>

#include "base/error.h"

#include "workerhttp/journal/journal_records.h"

namespace base::json {
class Writer;
}

namespace workerhttp {

// "terminal-" and the first 16 bytes, in hexadecimal, of the SHA-256 of the compact
// {"execution","outcome","report","events"} of the commit (execution and report
// under their member names, events as the journal keeps them, null when none).
// Ignores commit.Identity.
std::string terminalCommitIdentity(const journalTerminalCommit& commit);

// Writes the terminal-commit body: every member always present, in key order, one
// event batch per staged event. Fails (writing nothing useful) when an event does not
// decode (encodedSessionEvent::Decode).
base::Error WriteTerminalCommitBody(base::json::Writer& writer,
                                    const journalTerminalCommit& commit);

// The worker-report body: members in the report's order, each left out when empty
// (the exit code is written whenever the report has one, 0 included); the session id
// travels in the path only and the turn duration not at all.
void WriteWorkerReportBody(base::json::Writer& writer, const workercore::Report& report);

}  // namespace workerhttp
