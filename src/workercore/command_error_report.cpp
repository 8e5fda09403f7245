/*
 * A report counts as a command error only with a blank status and a non-blank error type.
 */
#include "workercore/command_error_report.h"

#include "base/text/strings.h"
#include "workercore/report.h"

namespace workercore {

bool IsCommandErrorReport(const Report& report) {
  return base::IsBlank(report.Status) && !base::IsBlank(report.ErrorType);
}

}  // namespace workercore
