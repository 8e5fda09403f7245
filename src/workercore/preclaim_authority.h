// The recovery's rule for dropping a claim whose outcome the worker never learned.
#pragma once

namespace workercore {

struct Execution;
struct ExecutionObservation;

// True when the backend's observation shows that the pending claim `execution` gave
// this worker no authority over the execution: another attempt of the same owner
// holds it, or it was cancelled before anyone owned it. The backend client may then
// drop its journal entry instead of reconciling it. False whenever the handle is
// incomplete or the observation is of another execution or older.
bool PreclaimHasNoAuthority(const Execution& execution, const ExecutionObservation& observation);

}  // namespace workercore
