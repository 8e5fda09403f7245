// The operations of the client that later parts build (claims, poll, session
// events, terminal commits, reports, turn boundaries). Until then each fails with
// ErrNotImplemented, naming itself, so a caller never mistakes one for success.
#include "workerhttp/client.h"

#include "base/sprintf.h"
#include "workercore/boundary_preparation.h"
#include "workercore/command.h"

namespace workerhttp {
namespace {

base::Error pending(std::string_view operation) {
  return base::Errorf("%s: %w", operation, ErrNotImplemented);
}

}  // namespace

base::Error Client::CommitBoundary(const base::Context&, const std::string&, const std::string&,
                                   const std::vector<workercore::Command>&,
                                   const std::vector<workercore::NativeReceipt>&) {
  return pending("CommitBoundary");
}

base::Error Client::CommitTerminal(const base::Context&, workercore::ExecutionHandle&,
                                   const std::string&, const workercore::Report&) {
  return pending("CommitTerminal");
}

base::Error Client::FinishBoundary(const base::Context&, const std::string&, const std::string&,
                                   const workercore::Command&, const workercore::NativeReceipt&,
                                   const std::string&) {
  return pending("FinishBoundary");
}

base::Result<std::vector<workercore::Command>> Client::Poll(const base::Context&,
                                                            const std::string&,
                                                            const std::vector<std::string>&) {
  return base::Fail(pending("Poll"));
}

base::Result<std::vector<workercore::Command>> Client::PollWithOwnershipClaims(
    const base::Context&, const std::string&, const std::vector<std::string>&,
    const std::vector<std::string>&) {
  return base::Fail(pending("PollWithOwnershipClaims"));
}

base::Result<workercore::BoundaryPreparation> Client::PrepareBoundary(
    const base::Context&, const std::string&, const std::string&, const workercore::Result&,
    const std::vector<workercore::Command>&) {
  return base::Fail(pending("PrepareBoundary"));
}

base::Error Client::Report(const base::Context&, const workercore::Report&) {
  return pending("Report");
}

}  // namespace workerhttp
