/*
 * Defines the three sentinel failures as single objects; base::Is matches these objects, not their
 * message texts.
 */
#include "workercore/errors.h"

namespace workercore {

const base::Error ErrAgentSetupRejected =
    base::Sentinel("agent setup rejected before native start");
const base::Error ErrBoundaryInputsAwaitingDelivery =
    base::Sentinel("boundary inputs awaiting execution delivery");
const base::Error ErrTurnAlreadyOver = base::Sentinel("agent turn already over");

}  // namespace workercore
