// The 21 tools as static data, with their input schemas written in one fixed compact layout:
// "properties", "required", "title", "type" at the top, and each property's members in
// alphabetical order.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mcpserve/protocol/registry.h"
#include "mcpserve/protocol/tool_descriptions.h"

namespace mcpserve {
namespace {

// One argument. A property without a default is required. anyOf, when set, replaces the type.
struct Property {
  std::string_view name;
  std::string_view type;
  // Copied verbatim as the schema's "default" value, so it is JSON text: a string default keeps
  // its quotes, as R"("")" does for the empty string.
  std::string_view defaultJSON;  // Empty: required.
  // JSON array of alternative schemas; when it is set, propertySchema writes "anyOf" and leaves
  // out "type".
  std::string_view anyOfJSON = {};
  // JSON array of allowed values, written as "enum"; in the tables below only actor_role sets it.
  std::string_view enumJSON = {};
};

// Has no default, so inputSchema puts the name in "required".
constexpr Property Required(std::string_view name) { return {name, "string", ""}; }
// An optional string whose default is the JSON empty string unless another is given, as for
// install_skill's target "claude".
constexpr Property Text(std::string_view name, std::string_view defaultJSON = R"("")") {
  return {name, "string", defaultJSON};
}
constexpr Property Boolean(std::string_view name, std::string_view defaultJSON) {
  return {name, "boolean", defaultJSON};
}
constexpr Property Integer(std::string_view name, std::string_view defaultJSON) {
  return {name, "integer", defaultJSON};
}
constexpr Property AnyOf(std::string_view name, std::string_view defaultJSON,
                         std::string_view alternatives) {
  // The type is left empty because propertySchema never writes "type" when anyOfJSON is set.
  return {name, "", defaultJSON, alternatives};
}

// Includes the empty string, which is actor_role's default, so the default is one of the enum
// values.
constexpr std::string_view kActorRoles =
    R"(["","interactive_agent","task_agent","task_reviewer","code_reviewer","worker_manager","specialist"])";

// Each array gives one tool's properties in the order they appear in its "properties" object and
// "required" list.
constexpr Property kInstallSkill[] = {Required("skill_id"), Text("target", R"("claude")"),
                                      Boolean("project_local", "false")};
constexpr Property kSearchApis[] = {Text("query"), Text("tag")};
constexpr Property kListAgentSessions[] = {Text("worker_id"), Boolean("include_ended", "true"),
                                           Integer("limit", "0")};
constexpr Property kGetWorkerWorkGraph[] = {Required("worker_id")};
constexpr Property kListWorkGraphSessions[] = {Required("worker_id"), Text("cursor"),
                                               Integer("limit", "200")};
constexpr Property kListWorkGraphRelations[] = {Required("worker_id"), Text("session_id"),
                                                Text("cursor"), Integer("limit", "200")};
constexpr Property kStartAgentSession[] = {
    Required("worker_id"),
    Required("github_repository"),
    Text("dir"),
    Text("tool"),
    Text("prompt"),
    Text("model"),
    Text("thinking_depth"),
    Text("service_tier"),
    Text("profile_id"),
    {"actor_role", "string", R"("")", {}, kActorRoles},
    Text("requester_session_id"),
    Text("requester_agent_id"),
    Text("skill_set_id"),
    Text("client_command_id"),
};
constexpr Property kDiscoverProfiles[] = {Required("worker_id"), Text("search_root")};
constexpr Property kRecordSessionUserRule[] = {Required("rule")};
constexpr Property kWaitAgentSessionStart[] = {Required("session_id"),
                                               Integer("timeout_seconds", "60")};
constexpr Property kSendInput[] = {Required("session_id"), Required("prompt"),
                                   Text("client_command_id")};
constexpr Property kCallApi[] = {
    Required("api_id"),
    AnyOf("inputs", "null", R"([{"additionalProperties":true,"type":"object"},{"type":"null"}])"),
    Text("endpoint_id")};
constexpr Property kGetApiJob[] = {Required("api_id"), Required("job_id"), Text("endpoint_id")};
constexpr Property kSyncWorkspace[] = {Boolean("project_local", "false")};
constexpr Property kUseUserSecret[] = {Required("secret_ref"), Text("name")};
constexpr Property kNotifyWorkComplete[] = {
    Required("one_line_summary"), Required("detailed_summary"), Text("status", R"("complete")")};
constexpr Property kDisplayProgress[] = {Required("one_line_summary"), Text("detailed_summary")};
constexpr Property kDisplayPlan[] = {Required("one_line_task_summary"), Required("plan")};
// cursor takes an integer or a string, and offset also takes null; their anyOf arrays replace a
// plain type.
constexpr Property kSessionHistory[] = {
    AnyOf("cursor", "0", R"([{"type":"integer"},{"type":"string"}])"), Integer("max_chars", "8000"),
    Text("session_id"),
    AnyOf("offset", "null", R"([{"type":"integer"},{"type":"string"},{"type":"null"}])")};

// An empty properties span gives an object schema with empty "properties" and no "required";
// hasOutputSchema picks the fixed result-array output schema.
struct Tool {
  std::string_view name;
  std::string_view description;
  std::span<const Property> properties;
  bool hasOutputSchema = false;
};

// The order here is the order canonicalToolDefinitions returns. Only search_apis and
// list_agent_sessions set hasOutputSchema, and only list_session_user_rules and get_workspace have
// no properties.
const Tool kTools[] = {
    {"install_skill", descriptions::kInstallSkill, kInstallSkill},
    {"search_apis", descriptions::kSearchApis, kSearchApis, true},
    {"list_agent_sessions", descriptions::kListAgentSessions, kListAgentSessions, true},
    {"get_worker_work_graph", descriptions::kGetWorkerWorkGraph, kGetWorkerWorkGraph},
    {"list_work_graph_sessions", descriptions::kListWorkGraphSessions, kListWorkGraphSessions},
    {"list_work_graph_relations", descriptions::kListWorkGraphRelations, kListWorkGraphRelations},
    {"start_agent_session", descriptions::kStartAgentSession, kStartAgentSession},
    {"discover_and_register_codex_profiles", descriptions::kDiscoverAndRegisterCodexProfiles,
     kDiscoverProfiles},
    {"record_session_user_rule", descriptions::kRecordSessionUserRule, kRecordSessionUserRule},
    {"list_session_user_rules", descriptions::kListSessionUserRules, {}},
    {"wait_agent_session_start", descriptions::kWaitAgentSessionStart, kWaitAgentSessionStart},
    {"send_input_to_agent_session", descriptions::kSendInputToAgentSession, kSendInput},
    {"call_api", descriptions::kCallApi, kCallApi},
    {"get_api_job", descriptions::kGetApiJob, kGetApiJob},
    {"get_workspace", descriptions::kGetWorkspace, {}},
    {"sync_workspace", descriptions::kSyncWorkspace, kSyncWorkspace},
    {"use_user_secret", descriptions::kUseUserSecret, kUseUserSecret},
    {"notify_work_complete", descriptions::kNotifyWorkComplete, kNotifyWorkComplete},
    {"display_work_progress_to_user", descriptions::kDisplayWorkProgressToUser, kDisplayProgress},
    {"display_work_plan_to_user", descriptions::kDisplayWorkPlanToUser, kDisplayPlan},
    {"session_history", descriptions::kSessionHistory, kSessionHistory},
};

// "skill_id" reads "Skill Id".
std::string propertyTitle(std::string_view name) {
  std::string title(name);
  bool wordStart = true;
  // An underscore first becomes a space and then sets wordStart, so only the next lowercase letter
  // is capitalised. For example, "max_chars" gives "Max Chars", while a digit after an underscore
  // stays as it is.
  for (char& c : title) {
    if (c == '_') c = ' ';
    if (wordStart && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    wordStart = c == ' ';
  }
  return title;
}

// The names and texts here are plain ASCII without quotes or backslashes, so they are
// written without escaping.
std::string propertySchema(const Property& property) {
  // Members come out as anyOf, default, enum, title, type, each optional one followed by a comma.
  // title is always written, so the object never ends in a stray comma. actor_role gives
  // {"default":"","enum":[...],"title":"Actor Role","type":"string"}.
  std::string out = "{";
  if (!property.anyOfJSON.empty()) out.append(R"("anyOf":)").append(property.anyOfJSON).append(",");
  if (!property.defaultJSON.empty())
    out.append(R"("default":)").append(property.defaultJSON).append(",");
  if (!property.enumJSON.empty()) out.append(R"("enum":)").append(property.enumJSON).append(",");
  out.append(R"("title":")").append(propertyTitle(property.name)).append("\"");
  // "type" is written after title and only when there is no anyOf, which keeps the alphabetical
  // order.
  if (property.anyOfJSON.empty()) out.append(R"(,"type":")").append(property.type).append("\"");
  return out + "}";
}

std::string inputSchema(const Tool& tool) {
  std::string properties;
  std::string required;
  // One pass builds both lists, and properties with a default skip "required". For example,
  // get_api_job gives required ["api_id","job_id"], while endpoint_id appears only under
  // properties.
  for (const Property& property : tool.properties) {
    if (!properties.empty()) properties += ",";
    properties.append("\"").append(property.name).append("\":").append(propertySchema(property));
    if (!property.defaultJSON.empty()) continue;
    if (!required.empty()) required += ",";
    required.append("\"").append(property.name).append("\"");
  }
  std::string out = R"({"properties":{)" + properties + "},";
  // "required" is left out when every property has a default, as for sync_workspace, or when there
  // are no properties.
  if (!required.empty()) out += R"("required":[)" + required + "],";
  // The title joins the tool name and "Arguments" with no separator, as in "call_apiArguments".
  return out + R"("title":")" + std::string(tool.name) + R"(Arguments","type":"object"})";
}

std::string outputSchema(const Tool& tool) {
  // An empty string marks a tool without an output schema.
  if (!tool.hasOutputSchema) return "";
  return R"({"properties":{"result":{"items":{"additionalProperties":true,"type":"object"},)"
         R"("title":"Result","type":"array"}},"required":["result"],"title":")" +
         std::string(tool.name) + R"(Output","type":"object"})";
}

}  // namespace

// Each call rebuilds every schema string from the static tables and returns fresh copies, one per
// kTools entry in table order.
std::vector<ToolDefinition> canonicalToolDefinitions() {
  std::vector<ToolDefinition> definitions;
  definitions.reserve(std::size(kTools));
  for (const Tool& tool : kTools) {
    definitions.push_back({std::string(tool.name), std::string(tool.description), inputSchema(tool),
                           outputSchema(tool)});
  }
  return definitions;
}

}  // namespace mcpserve
