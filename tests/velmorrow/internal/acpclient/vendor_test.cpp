// The vendor adapters' command lines beyond what the worker's turns set, and the
// checks they share, against fake-acp.
#include "velmorrow/internal/acpclient/vendor.h"

#include <gtest/gtest.h>

#include "velmorrow/copilot/acp/acp.h"
#include "velmorrow/devin/acp/acp.h"
#include "velmorrow/grok/acp/acp.h"
#include "velmorrow/internal/acpclient/fake_acp.h"

namespace velmorrow::internal::acpclient {
namespace {

// Fills what every vendor needs, then adds the case's own choices.
template <class VendorOptionsType>
VendorOptionsType vendorOptions(const std::string& executable,
                                const std::vector<std::string>& environment) {
  // Model and ExtraArgs are the same for every vendor, so each expected list shows where that
  // vendor places them.
  VendorOptionsType options;
  options.Executable = executable;
  options.Environment = environment;
  options.Model = "m-1";
  options.ExtraArgs = {"--verbose"};
  return options;
}

struct CommandCase {
  const char* name;
  // Builds a client from the executable and environment it is given.
  clientBuilder build;
  std::vector<std::string> want;
};

TEST(VendorCommandTest, FlagsAndExtraArgumentsHaveTheirPlaces) {
  // The cases fix where ExtraArgs go: first for Copilot, after the trust flag for Devin, and just
  // before stdio for Grok. Devin's list has no model flag even though Model is set.
  const CommandCase cases[] = {
      {"CopilotExtraBeforeACPThenTheModel",
       [](const std::string& executable,
          const std::vector<std::string>& environment) -> base::Result<std::unique_ptr<Client>> {
         return TRY(
             copilot::acp::New(vendorOptions<copilot::acp::Options>(executable, environment)));
       },
       {"--verbose", "--acp", "--no-auto-update", "--model", "m-1"}},
      {"DevinTrustThenExtraThenACP",
       [](const std::string& executable, const std::vector<std::string>& environment) {
         auto options = vendorOptions<devin::acp::Options>(executable, environment);
         // Setting this becomes "--respect-workspace-trust false" at the start of the command.
         options.SkipWorkspaceTrust = true;
         return devin::acp::New(std::move(options));
       },
       {"--respect-workspace-trust", "false", "--verbose", "acp"}},
      {"GrokApprovalThenExtraBeforeStdio",
       [](const std::string& executable, const std::vector<std::string>& environment) {
         auto options = vendorOptions<grok::acp::Options>(executable, environment);
         // This adds --always-approve right after the model.
         options.AlwaysApprove = true;
         return grok::acp::New(std::move(options));
       },
       {"agent", "--no-leader", "--model", "m-1", "--always-approve", "--verbose", "stdio"}},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startedArguments(c.build), c.want);
  }
}

TEST(VendorCommandTest, NULBytesAreRefusedBeforeAnythingStarts) {
  grok::acp::Options options;
  options.Executable = "/nonexistent/grok";
  options.Model = "m-1";
  // The length 5 keeps the embedded NUL, which would end a plain string literal.
  options.ReasoningEffort = std::string("hi\0gh", 5);
  // The executable does not exist, so failing here shows the check runs before any process starts.
  // The error names the vendor.
  base::Result<std::unique_ptr<Client>> built = grok::acp::New(std::move(options));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "grok acp: argument contains NUL");
}

}  // namespace
}  // namespace velmorrow::internal::acpclient
