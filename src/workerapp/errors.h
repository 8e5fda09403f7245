// The runtime's own fixed failures, recognised with base::Is through any wrapping.
#pragma once

#include "base/error.h"

namespace workerapp {

// "worker authentication failed; run quorbel login and start the worker again": the
// account authentication is locked. Run returns it (or ends with it as its context's
// cause); the entry point maps it to its own exit code.
extern const base::Error ErrWorkerAuthenticationFailed;

// "worker update admission is closed": an update transition closed the admission gate
// for the rest of the process, so no new poll, dispatch, start or batch may begin.
extern const base::Error ErrUpdateAdmissionClosed;

// "agent open deadline exceeded": an agent did not open within the runtime's
// AgentOpenTimeout, so its start failed.
extern const base::Error ErrAgentOpenDeadline;

}  // namespace workerapp
