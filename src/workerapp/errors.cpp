/*
 * Defines the header's three sentinel errors, each built once at static initialisation for
 * base::Is matching.
 */
#include "workerapp/errors.h"

namespace workerapp {

const base::Error ErrWorkerAuthenticationFailed =
    base::Sentinel("worker authentication failed; run quorbel login and start the worker again");
const base::Error ErrUpdateAdmissionClosed = base::Sentinel("worker update admission is closed");
const base::Error ErrAgentOpenDeadline = base::Sentinel("agent open deadline exceeded");

}  // namespace workerapp
