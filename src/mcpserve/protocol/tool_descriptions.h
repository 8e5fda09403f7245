// The fixed description of each tool in the catalogue, as the calling agents read it.
#pragma once

#include <string_view>

namespace mcpserve::descriptions {

// Each text is declared extern and defined once elsewhere, so every file that includes this header
// shares that single definition. A string_view refers to the text rather than holding its own
// copy.
extern const std::string_view kInstallSkill;
extern const std::string_view kSearchApis;
extern const std::string_view kListAgentSessions;
extern const std::string_view kGetWorkerWorkGraph;
extern const std::string_view kListWorkGraphSessions;
extern const std::string_view kListWorkGraphRelations;
extern const std::string_view kStartAgentSession;
extern const std::string_view kDiscoverAndRegisterCodexProfiles;
extern const std::string_view kRecordSessionUserRule;
extern const std::string_view kListSessionUserRules;
extern const std::string_view kWaitAgentSessionStart;
extern const std::string_view kSendInputToAgentSession;
extern const std::string_view kCallApi;
extern const std::string_view kGetApiJob;
extern const std::string_view kGetWorkspace;
extern const std::string_view kSyncWorkspace;
extern const std::string_view kUseUserSecret;
extern const std::string_view kNotifyWorkComplete;
extern const std::string_view kDisplayWorkProgressToUser;
extern const std::string_view kDisplayWorkPlanToUser;
extern const std::string_view kSessionHistory;

}  // namespace mcpserve::descriptions
