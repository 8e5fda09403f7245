/*
 * Registers the fake backend's user-facing HTTP routes on a RouteTable and answers them from
 * BackendState. Each route is a lambda that reads path params, query parameters or a JSON body,
 * asks state.Users() or state.SessionLogs() for the data, and replies with ReplyJSON or
 * ReplyError. The lambdas capture the state by reference, so the state must outlive the table.
 * countParam turns a query parameter into an integer with a fallback. objectBody parses the body
 * and sends the 422 itself, so a handler only has to return when it gets nullopt.
 * InstallUserRoutes is the one exported entry and installs the four route groups.
 */
#include <httplib.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "support/fake_backend/json_members.h"
#include "support/fake_backend/routes.h"

namespace fakebackend {
namespace {

using nlohmann::json;

// The query parameter as a count; `fallback` when absent or not one.
std::int64_t countParam(const httplib::Request& request, const char* name, std::int64_t fallback) {
  // httplib gives an empty string for a parameter that is absent, so "absent" and "given empty"
  // both take the fallback below.
  std::string text = request.get_param_value(name);
  std::int64_t value = 0;
  // from_chars stops at the first character that is not a digit, so the whole text must be
  // consumed. For example, "12abc" stops at 'a' and gives the fallback, "-5" parses to -5, and a
  // number too large for int64 sets ec and also gives the fallback.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

// The body as a JSON object; nullopt (after a 422 reply) when it is not one.
std::optional<json> objectBody(const httplib::Request& request, httplib::Response& reply) {
  // With exceptions off, malformed JSON yields a discarded value rather than throwing. That value
  // is not an object, so it takes the 422 path just like a valid array or string would.
  json body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_object()) return body;
  // The error reply is written here, so a caller that gets nullopt must return without writing to
  // the reply again.
  ReplyError(reply, 422, "invalid_body", "body is not a JSON object");
  return std::nullopt;
}

void installSessionRoutes(RouteTable& routes, BackendState& state) {
  routes.Add("GET", "/me/sessions/resolve-native",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               // An unknown native id still gets 200, with an empty object that has no
               // "session_id", rather than a 404.
               std::optional<std::string> session =
                   state.Users().ResolveNative(request.HTTP.get_param_value("native_session_id"));
               json answer = json::object();
               if (session) answer["session_id"] = *session;
               ReplyJSON(reply, 200, answer);
             });
  routes.Add(
      "GET", "/me/sessions", [&state](const RouteRequest& request, httplib::Response& reply) {
        // A limit of 0 means no bound in ListSessions, though a page size set on UserState can
        // still cap it.
        std::int64_t limit = countParam(request.HTTP, "limit", 0);
        // Negative limits are clamped to 0 before the unsigned cast, so "limit=-3" behaves as
        // unbounded instead of wrapping to a huge size.
        ReplyJSON(
            reply, 200,
            state.Users().ListSessions(request.HTTP.get_param_value("worker_id"),
                                       static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)),
                                       request.HTTP.get_param_value("cursor")));
      });
  routes.Add("POST", "/me/workers/{id}/run",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               // For a body that is not an object, objectBody has already replied 422.
               std::optional<json> body = objectBody(request.HTTP, reply);
               if (!body) return;
               // The reply is the stored summary: the body's members plus the generated
               // "started-<n>" id, the worker id and status "starting".
               ReplyJSON(reply, 200, state.Users().StartSession(request.Params.at("id"), *body));
             });
  routes.Add("GET", "/me/sessions/{id}/wait-start",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               const std::string& id = request.Params.at("id");
               // Sessions() returns a copy taken under the lock, so this linear scan runs without
               // holding the state's mutex. The first session with a matching id answers with its
               // current status.
               for (const json& session : state.Users().Sessions()) {
                 if (session["id"] != id) continue;
                 return ReplyJSON(reply, 200, {{"session_id", id}, {"status", session["status"]}});
               }
               ReplyError(reply, 404, "session_not_found", "session not found");
             });
  routes.Add("POST", "/me/sessions/{id}/input",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               const std::string& id = request.Params.at("id");
               // The raw body text is stored without parsing. Only sessions already known to
               // UserState accept input, and any other id gets 404.
               if (!state.Users().AddInput(id, request.HTTP.body))
                 return ReplyError(reply, 404, "session_not_found", "session not found");
               ReplyJSON(reply, 200, json{{"accepted", true}, {"session_id", id}});
             });
  routes.Add("GET", "/me/sessions/{id}/log",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               const std::string& id = request.Params.at("id");
               // The existence check comes first, so an unknown session gets 404 and is not
               // confused with the 422 for a bad cursor.
               if (!state.SessionLogs().Has(id))
                 return ReplyError(reply, 404, "session_not_found", "session not found");
               // "after_seq" defaults to 0 and "limit" defaults to 20. A negative limit is clamped
               // and passed as 0.
               auto page = state.SessionLogs().Page(id, countParam(request.HTTP, "after_seq", 0),
                                                    request.HTTP.get_param_value("cursor"),
                                                    static_cast<std::size_t>(std::max<std::int64_t>(
                                                        countParam(request.HTTP, "limit", 20), 0)));
               // A cursor that Page rejects becomes a 422 whose message is the error's own text.
               if (!page) return ReplyError(reply, 422, "invalid_cursor", page.error().message());
               ReplyJSON(reply, 200, *page);
             });
}

// Rules, secrets and checkpoints, each kept per session.
void installSessionRecordRoutes(RouteTable& routes, BackendState& state) {
  routes.Add("POST", "/me/session-user-rules",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               std::optional<json> body = objectBody(request.HTTP, reply);
               if (!body) return;
               std::string session = TextMember(*body, "session_id");
               std::string action = TextMember(*body, "action");
               // Only "record" changes state, and it appends before the reply is built. So both
               // "record" and "list" answer with the full list, in order, that already includes a
               // just-recorded rule.
               if (action == "record") state.Users().RecordRule(session, TextMember(*body, "rule"));
               // Any other action, including an empty one, gets 422 with the action text as the
               // message, and nothing is recorded.
               if (action != "record" && action != "list")
                 return ReplyError(reply, 422, "invalid_action", action);
               ReplyJSON(reply, 200, {{"rules", state.Users().Rules(session)}});
             });
  routes.Add("POST", "/me/sessions/{id}/vault-secrets",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               std::optional<json> body = objectBody(request.HTTP, reply);
               if (!body) return;
               std::string ref = TextMember(*body, "secret_ref");
               // UseSecret notes the ref as used by this session only when the secret exists. An
               // unknown ref gets 404 with the ref as the message.
               std::optional<std::string> value =
                   state.Users().UseSecret(request.Params.at("id"), ref);
               if (!value) return ReplyError(reply, 404, "secret_not_found", ref);
               ReplyJSON(reply, 200, {{"secret_ref", ref}, {"value", *value}});
             });
  routes.Add("POST", "/worker/sessions/{id}/output",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               std::optional<json> body = objectBody(request.HTTP, reply);
               if (!body) return;
               // AddCheckpoint returns false for a repeated "client_checkpoint_id", so a resent
               // checkpoint still gets 200, with "duplicate" set to true.
               bool fresh = state.Users().AddCheckpoint(request.Params.at("id"), *body);
               ReplyJSON(reply, 200, {{"accepted", true}, {"duplicate", !fresh}});
             });
}

// A worker's work graph: the sessions started on it and the relations between them.
void installWorkGraphRoutes(RouteTable& routes, BackendState& state) {
  // Filters the locked snapshot from Sessions() down to one worker's sessions, in ascending id
  // order. The helper captures state by reference and is copied into the lambdas that use it.
  auto sessionsOf = [&state](const std::string& worker) {
    json sessions = json::array();
    for (const json& session : state.Users().Sessions())
      if (TextMember(session, "worker_id") == worker) sessions.push_back(session);
    return sessions;
  };
  routes.Add("GET", "/me/workers/{id}/work-graph",
             [&state, sessionsOf](const RouteRequest& request, httplib::Response& reply) {
               const std::string& worker = request.Params.at("id");
               ReplyJSON(reply, 200,
                         {{"worker_id", worker},
                          {"sessions", sessionsOf(worker)},
                          {"relations", state.Users().Relations(worker)}});
             });
  routes.Add("GET", "/me/workers/{id}/work-graph/sessions",
             [sessionsOf](const RouteRequest& request, httplib::Response& reply) {
               // An empty or absent "session_id" keeps every session of the worker. Otherwise at
               // most the session with that id is kept.
               std::string only = request.HTTP.get_param_value("session_id");
               json sessions = json::array();
               for (const json& session : sessionsOf(request.Params.at("id")))
                 if (only.empty() || session["id"] == only) sessions.push_back(session);
               ReplyJSON(reply, 200, {{"sessions", sessions}});
             });
  routes.Add("GET", "/me/workers/{id}/work-graph/relations",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               std::string only = request.HTTP.get_param_value("session_id");
               json relations = json::array();
               // A relation is kept when either end names the session. For example, session_id=a
               // keeps {from:a,to:b} and {from:c,to:a} but drops {from:b,to:c}.
               for (const json& relation : state.Users().Relations(request.Params.at("id")))
                 if (only.empty() || TextMember(relation, "from") == only ||
                     TextMember(relation, "to") == only)
                   relations.push_back(relation);
               ReplyJSON(reply, 200, {{"relations", relations}});
             });
}

void installProfileRoutes(RouteTable& routes, BackendState& state) {
  routes.Add("POST", "/internal/v1/agent-profiles",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               std::optional<json> body = objectBody(request.HTTP, reply);
               // Both a new profile and an existing one answer 200. The "created" member of the
               // reply tells the two apart.
               if (body) ReplyJSON(reply, 200, state.Users().RegisterProfile(*body));
             });
  routes.Add("POST", "/internal/v1/agent-profiles/refresh",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               std::optional<json> body = objectBody(request.HTTP, reply);
               if (!body) return;
               state.Users().AddProfileRefresh(*body);
               // The body is only stored for the test to read back through ProfileRefreshes. The
               // 202 reply says nothing about its contents.
               ReplyJSON(reply, 202, json{{"queued", true}});
             });
}

}  // namespace

void InstallUserRoutes(RouteTable& routes, BackendState& state) {
  installSessionRoutes(routes, state);
  installProfileRoutes(routes, state);
  installSessionRecordRoutes(routes, state);
  installWorkGraphRoutes(routes, state);
}

}  // namespace fakebackend
