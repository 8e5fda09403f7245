// The catalogue's data, the registry's checks and the pre-encoded listing.
#include "mcpserve/protocol/registry.h"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/system/hash.h"

namespace {

using mcpserve::ToolDefinition;
using nlohmann::json;

// Finds a definition by exact name. ADD_FAILURE is non-fatal, so on a miss the test carries on
// against an empty static definition, and the comparisons that follow fail instead of touching a
// dangling reference.
const ToolDefinition& tool(const std::vector<ToolDefinition>& tools, std::string_view name) {
  for (const ToolDefinition& t : tools) {
    if (t.name == name) return t;
  }
  static const ToolDefinition none;
  ADD_FAILURE() << "no tool " << name;
  return none;
}

// The catalogue order is the listing order, so this list pins both which 21 tools exist and the
// order agents see them in.
TEST(CatalogueTest, TwentyOneToolsInListingOrder) {
  std::vector<std::string> names;
  for (const ToolDefinition& t : mcpserve::canonicalToolDefinitions()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"install_skill",
                                             "search_apis",
                                             "list_agent_sessions",
                                             "get_worker_work_graph",
                                             "list_work_graph_sessions",
                                             "list_work_graph_relations",
                                             "start_agent_session",
                                             "discover_and_register_codex_profiles",
                                             "record_session_user_rule",
                                             "list_session_user_rules",
                                             "wait_agent_session_start",
                                             "send_input_to_agent_session",
                                             "call_api",
                                             "get_api_job",
                                             "get_workspace",
                                             "sync_workspace",
                                             "use_user_secret",
                                             "notify_work_complete",
                                             "display_work_progress_to_user",
                                             "display_work_plan_to_user",
                                             "session_history"}));
}

// An empty outputSchema string means the tool has no output schema. Only the two named tools have
// one, and it is the same object-array shape with the tool's name plus "Output" as its title.
TEST(CatalogueTest, OnlyTwoToolsHaveAnOutputSchema) {
  for (const ToolDefinition& t : mcpserve::canonicalToolDefinitions()) {
    SCOPED_TRACE(t.name);
    bool want = t.name == "search_apis" || t.name == "list_agent_sessions";
    EXPECT_EQ(!t.outputSchema.empty(), want);
    if (want) {
      EXPECT_EQ(t.outputSchema,
                R"({"properties":{"result":{"items":{"additionalProperties":true,"type":"object"},)"
                R"("title":"Result","type":"array"}},"required":["result"],"title":")" +
                    t.name + R"(Output","type":"object"})");
    }
  }
}

// Schemas are compared as exact strings, so layout is part of the contract. Top-level keys and
// each property's own keys sort alphabetically, while property names keep their declared order, as
// session_history's cursor, max_chars, session_id, offset shows.
TEST(CatalogueTest, InputSchemasInTheFixedLayout) {
  struct Case {
    const char* name;
    const char* schema;
  } cases[] = {
      {"install_skill",
       R"({"properties":{"skill_id":{"title":"Skill Id","type":"string"},"target":{"default":"claude",)"
       R"("title":"Target","type":"string"},"project_local":{"default":false,"title":"Project Local",)"
       R"("type":"boolean"}},"required":["skill_id"],"title":"install_skillArguments","type":"object"})"},
      {"list_session_user_rules",
       R"({"properties":{},"title":"list_session_user_rulesArguments","type":"object"})"},
      {"call_api",
       R"({"properties":{"api_id":{"title":"Api Id","type":"string"},"inputs":{"anyOf":[{"additionalProperties":true,)"
       R"("type":"object"},{"type":"null"}],"default":null,"title":"Inputs"},"endpoint_id":{"default":"",)"
       R"("title":"Endpoint Id","type":"string"}},"required":["api_id"],"title":"call_apiArguments","type":"object"})"},
      {"session_history",
       R"({"properties":{"cursor":{"anyOf":[{"type":"integer"},{"type":"string"}],"default":0,"title":"Cursor"},)"
       R"("max_chars":{"default":8000,"title":"Max Chars","type":"integer"},"session_id":{"default":"",)"
       R"("title":"Session Id","type":"string"},"offset":{"anyOf":[{"type":"integer"},{"type":"string"},)"
       R"({"type":"null"}],"default":null,"title":"Offset"}},"title":"session_historyArguments","type":"object"})"},
      {"display_work_plan_to_user",
       R"({"properties":{"one_line_task_summary":{"title":"One Line Task Summary","type":"string"},)"
       R"("plan":{"title":"Plan","type":"string"}},"required":["one_line_task_summary","plan"],)"
       R"("title":"display_work_plan_to_userArguments","type":"object"})"},
  };
  auto tools = mcpserve::canonicalToolDefinitions();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool(tools, c.name).inputSchema, c.schema);
  }
  // This schema is parsed rather than compared whole, so only its required list and two properties
  // are pinned.
  json start = json::parse(tool(tools, "start_agent_session").inputSchema);
  EXPECT_EQ(start["required"], (json{"worker_id", "github_repository"}));
  EXPECT_EQ(start["properties"]["github_repository"]["title"], "Github Repository");
  // dump() with no indent gives compact text, and nlohmann's default object sorts keys, so this
  // compares key order after parsing; the enum array keeps its order.
  EXPECT_EQ(
      start["properties"]["actor_role"].dump(),
      R"({"default":"","enum":["","interactive_agent","task_agent","task_reviewer",)"
      R"("code_reviewer","worker_manager","specialist"],"title":"Actor Role","type":"string"})");
}

// Descriptions must match to the byte, including their trailing newline and indentation and any
// non-ASCII characters, spelled here as UTF-8 byte escapes.
TEST(CatalogueTest, DescriptionsByteForByte) {
  struct Case {
    const char* name;
    const char* description;
  } cases[] = {
      {"get_worker_work_graph", "Read the one relation-only Work Graph owned by a Worker."},
      {"install_skill",
       "Install a skill into external workspace state by default.\n\n    Pass "
       "``project_local=true`` only when native files should intentionally be\n    materialized "
       "into the repository and managed there.\n    "},
      {"notify_work_complete",
       "Notify Quorbel that the current worker turn is complete or waiting.\n\n    Use "
       "status=\"complete\" when the task is done. Use status=\"user_waiting\" when\n    the "
       "agent is blocked on the user's next action or decision.\n    "},
      {"wait_agent_session_start",
       "Bounded wait for a session's native agent to start, fail, or stop.\n"
       "\n"
       "    Pass the ``session_id`` returned by ``start_agent_session``. This is an\n"
       "    owner-authorized server-side long-poll (1\xE2\x80\x93"
       "60 seconds, default 60). It does\n"
       "    **not** treat ``queued`` as success and must not be replaced by\n"
       "    ``wait_for_worker_idle``, tight client polling, Automated Tasks, or the\n"
       "    Scheduler.\n"
       "\n"
       "    Returned ``state`` values:\n"
       "    - ``native_started``: durable ``first_running_at`` proves native start\n"
       "      (also when the session later reached idle/done after running).\n"
       "    - ``failed``: current session status is ``error``; includes safe\n"
       "      ``error_type`` / ``error_message``. Current error beats a historical\n"
       "      ``first_running_at``.\n"
       "    - ``stopped``: stop/disconnect terminal status before treating startup as\n"
       "      successful.\n"
       "    - ``timeout``: deadline elapsed without a terminal startup outcome; not\n"
       "      success.\n"
       "\n"
       "    The response is metadata only\xE2\x80\x94never prompts, transcripts, tool homes, or\n"
       "    secrets.\n"
       "    "},
  };
  auto tools = mcpserve::canonicalToolDefinitions();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool(tools, c.name).description, c.description);
  }
}

TEST(CatalogueTest, DescriptionShape) {
  // These twelve descriptions end with a newline and four spaces; the other nine of the 21 must
  // not.
  const std::set<std::string> endWithIndent = {"install_skill",
                                               "list_agent_sessions",
                                               "list_work_graph_sessions",
                                               "start_agent_session",
                                               "discover_and_register_codex_profiles",
                                               "record_session_user_rule",
                                               "wait_agent_session_start",
                                               "send_input_to_agent_session",
                                               "notify_work_complete",
                                               "display_work_progress_to_user",
                                               "display_work_plan_to_user",
                                               "session_history"};
  for (const ToolDefinition& t : mcpserve::canonicalToolDefinitions()) {
    SCOPED_TRACE(t.name);
    // ends_with must agree with membership in both directions, so an extra trailing indent fails
    // as surely as a missing one.
    EXPECT_EQ(t.description.ends_with("\n    "), endWithIndent.contains(t.name));
    std::string body = t.description;
    // Five is the length of "\n    ", stripped so that the last indent line is not checked as a
    // body line.
    if (body.ends_with("\n    ")) body.resize(body.size() - 5);
    // Every line after the first must be empty or start with four spaces, and none may end in a
    // space.
    std::size_t start = body.find('\n');
    while (start != std::string::npos) {
      std::size_t end = body.find('\n', start + 1);
      // With end at npos, the count npos takes the rest of the text. For "a\n    b\nc": start 1,
      // end 7 gives substr(2, 5) = "    b"; then start 7, end npos gives "c", which would fail the
      // indent check.
      std::string line = body.substr(start + 1, end == std::string::npos ? end : end - start - 1);
      EXPECT_TRUE(line.empty() || line.starts_with("    ")) << line;
      EXPECT_FALSE(line.ends_with(" ")) << line;
      start = end;
    }
  }
}

// Each call builds a new vector, so a caller that edits its copy cannot change what the next
// caller gets.
TEST(CatalogueTest, FreshListEachCall) {
  auto first = mcpserve::canonicalToolDefinitions();
  first[0].inputSchema = "changed";
  EXPECT_NE(mcpserve::canonicalToolDefinitions()[0].inputSchema, "changed");
}

// NewRegistry refuses an empty list, an empty name (reporting its index), a repeated name, and an
// input schema that does not parse, empty included. An empty output schema is allowed, but a
// non-empty one must parse.
TEST(RegistryTest, RefusesBadDefinitions) {
  const std::string schema = R"({"type":"object"})";
  struct Case {
    const char* name;
    std::vector<ToolDefinition> definitions;
    const char* want;
  } cases[] = {
      {"Empty", {}, "mcpserve: registry is empty"},
      {"EmptyName",
       {{"a", "", schema, ""}, {"", "", schema, ""}},
       "mcpserve: empty tool name at index 1"},
      {"Duplicate",
       {{"a", "", schema, ""}, {"a", "", schema, ""}},
       R"(mcpserve: duplicate tool "a")"},
      {"BadInput", {{"a", "", "{", ""}}, R"(mcpserve: invalid input schema for "a")"},
      {"EmptyInput", {{"a", "", "", ""}}, R"(mcpserve: invalid input schema for "a")"},
      {"BadOutput", {{"a", "", schema, "nope"}}, R"(mcpserve: invalid output schema for "a")"},
      {"Good", {{"a", "", schema, ""}, {"b", "", schema, schema}}, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = mcpserve::NewRegistry(c.definitions);
    // A successful build maps to "", so the "Good" row expects the empty message.
    EXPECT_EQ(registry ? "" : registry.error().message(), c.want);
  }
}

// Lookup returns a pointer, null when absent, and matches exactly, with no case folding or
// trimming.
TEST(RegistryTest, LookupIsExact) {
  auto registry = mcpserve::DefaultRegistry();
  ASSERT_TRUE(registry);
  ASSERT_NE(registry->Lookup("call_api"), nullptr);
  EXPECT_EQ(registry->Lookup("call_api")->name, "call_api");
  EXPECT_EQ(registry->Lookup("Call_api"), nullptr);
  EXPECT_EQ(registry->Lookup("call_api "), nullptr);
}

TEST(RegistryTest, ListingFrameBytes) {
  auto registry = mcpserve::NewRegistry(
      {{"a<b", "x & y\n  z", "{ \"type\" : \"object\",\n \"title\": \"<T>\" }", ""},
       {"c", "", R"({"type":"object"})", R"({"type":"object"})"}});
  ASSERT_TRUE(registry);
  // The id text is placed in the frame as given, so "12" becomes the number 12. The input schema
  // is compacted and escaped, the description's newline stays a JSON escape, outputSchema is left
  // out when empty, and the frame ends in one newline.
  EXPECT_EQ(registry->ToolsListResponse("12"),
            R"({"jsonrpc":"2.0","id":12,"result":{"tools":[{"name":"a\u003cb","description":)"
            R"("x \u0026 y\n  z","inputSchema":{"type":"object","title":"\u003cT\u003e"}},)"
            R"({"name":"c","description":"","inputSchema":{"type":"object"},"outputSchema":)"
            R"({"type":"object"}}]}})"
            "\n");
  // An empty id becomes null.
  EXPECT_TRUE(registry->ToolsListResponse("").starts_with(R"({"jsonrpc":"2.0","id":null,)"));
}

TEST(RegistryTest, CanonicalListingFrame) {
  auto registry = mcpserve::DefaultRegistry();
  ASSERT_TRUE(registry);
  std::string frame = registry->ToolsListResponse(R"("x")");
  ASSERT_TRUE(frame.ends_with("}}\n"));
  // The only newline is the final one, so every newline inside a description was escaped.
  EXPECT_EQ(frame.find('\n'), frame.size() - 1) << "one line";
  json parsed = json::parse(frame);
  const json& tools = parsed["result"]["tools"];
  ASSERT_EQ(tools.size(), 21u);
  auto definitions = mcpserve::canonicalToolDefinitions();
  // Entries are compared to the catalogue by position, and schemas as parsed JSON values, so this
  // loop also checks the listing order.
  for (std::size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(definitions[i].name);
    EXPECT_EQ(tools[i]["name"], definitions[i].name);
    EXPECT_EQ(tools[i]["description"], definitions[i].description);
    EXPECT_EQ(tools[i]["inputSchema"], json::parse(definitions[i].inputSchema));
    EXPECT_EQ(tools[i].contains("outputSchema"), !definitions[i].outputSchema.empty());
  }
  // This substring pins key order (name, description, inputSchema) and the schema bytes as they
  // appear inside the frame.
  EXPECT_NE(
      frame.find(R"({"name":"get_worker_work_graph","description":"Read the one )"
                 R"(relation-only Work Graph owned by a Worker.","inputSchema":{"properties":)"
                 R"({"worker_id":{"title":"Worker Id","type":"string"}},"required":)"
                 R"(["worker_id"],"title":"get_worker_work_graphArguments","type":"object"}})"),
      std::string::npos);
}

// The whole listing as agents receive it, every description and schema byte included. A
// change here changes what every agent reads: when it is meant, update the digest.
TEST(RegistryTest, CanonicalListingGolden) {
  // Id "1" is fixed so the bytes, and with them the size and digest, stay stable.
  auto registry = mcpserve::DefaultRegistry();
  ASSERT_TRUE(registry);
  std::string frame = registry->ToolsListResponse("1");
  // The byte count shows roughly how much changed when the digest fails; the SHA-256 digest pins
  // every byte.
  EXPECT_EQ(frame.size(), 16007u);
  EXPECT_EQ(base::SHA256Hex(frame),
            "a0ecb927f44624bc35fd15972c907aae5814d5e2d9a421aa8e8c97b6eac4d1ea");
}

}  // namespace
