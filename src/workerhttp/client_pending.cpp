// The operations of the client that a later part builds (the poll). Until then each
// fails with ErrNotImplemented, naming itself, so a caller never mistakes one for
// success.
#include "workerhttp/client.h"

#include "base/sprintf.h"
#include "workercore/command.h"

namespace workerhttp {
namespace {

base::Error pending(std::string_view operation) {
  return base::Errorf("%s: %w", operation, ErrNotImplemented);
}

}  // namespace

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

}  // namespace workerhttp
