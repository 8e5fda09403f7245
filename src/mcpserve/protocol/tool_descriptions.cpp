// The tool descriptions the calling agents read. Kept byte for byte: trailing blanks,
// blank lines and the non-ASCII dashes are part of the text.
#include "mcpserve/protocol/tool_descriptions.h"

namespace mcpserve::descriptions {

// extern gives these const definitions external linkage, which const variables at namespace scope
// otherwise lack, so tool_catalogue.cpp can name them. The desc delimiter lets the text hold
// quotes and parentheses unescaped. Continuation lines keep their four leading spaces.
extern const std::string_view kInstallSkill =
    R"desc(Install a skill into external workspace state by default.

    Pass ``project_local=true`` only when native files should intentionally be
    materialized into the repository and managed there.
    )desc";

// Used by search_apis. Its call_api(api_id, inputs, endpoint_id) follows the order of call_api's
// properties. The text ends without a newline because )desc closes the last line.
extern const std::string_view kSearchApis =
    R"desc(Search the extension-API catalog by metadata (name / description / tags).
    Returns each API's id, name, summary, category, and its endpoint/input
    schemas. Use it to learn an API, then run it with call_api(api_id, inputs,
    endpoint_id). This is the generic way to use APIs.)desc";

// Used by list_agent_sessions. The include_ended=False it mentions turns off the schema default of
// true. The text ends with a newline and four spaces because the closing delimiter sits on its own
// indented line.
extern const std::string_view kListAgentSessions =
    R"desc(List compact summaries for all Quorbel Sessions.

    By default this returns active and ended Sessions across every worker.
    Set ``include_ended=False`` to keep only active/current Sessions, or pass a
    ``worker_id`` to narrow the result. The response contains metadata and
    user-visible summaries only—never prompts, transcripts, tool homes, or
    secrets. Pass a returned ``id`` to ``send_input_to_agent_session``. To
    update Workers-grid compact, hidden, or pinned state, discover
    ``session-compact-mode`` with ``search_apis`` and invoke its relevant
    endpoint through ``call_api``.
    )desc";

// Used by get_worker_work_graph, whose only property is the required worker_id.
extern const std::string_view kGetWorkerWorkGraph =
    R"desc(Read the one relation-only Work Graph owned by a Worker.)desc";

// Used by list_work_graph_sessions. It sends callers to list_agent_sessions and
// list_work_graph_relations, which are both in the catalogue.
extern const std::string_view kListWorkGraphSessions =
    R"desc(Compatibility alias for the standard Session reader on one Worker.

    Use ``list_agent_sessions`` for the canonical Session catalog. Work Graph
    itself canonically exposes only ``list_work_graph_relations``.
    )desc";

// Used by list_work_graph_relations, which pages with cursor and a limit that defaults to 200.
extern const std::string_view kListWorkGraphRelations =
    R"desc(Page through Session-only relations on a Worker-owned Work Graph.)desc";

// Used by start_agent_session. The six roles it names are the non-empty entries of kActorRoles, in
// the same order, and only worker_id and github_repository are required there.
extern const std::string_view kStartAgentSession =
    R"desc(Immediately start a new normal agent session.

    This is the direct launch path for immediate delegation. It never sends
    input to an existing session and never creates a schedule or a Quorbel
    Task. ``github_repository`` must identify one GitHub ``owner/repo``.
    When ``dir`` is supplied it is used as-is; when omitted, the backend
    provides an isolated temporary workspace and the agent Skill owns any
    required repository clone. ``dir`` is an observable working-folder fact
    selected by the caller or Agent Skill; the backend does not provide
    directory reuse, ownership, reservation, or same-directory exclusion.

    Omitted, empty, or whitespace-only ``prompt`` creates a session without
    initial instructions. Send the first non-empty instruction later with
    ``send_input_to_agent_session``; empty additional input is rejected.

    ``ok=true`` means only that the Session and start Command were accepted by
    the backend (queue acceptance). It does **not** mean the Core Worker
    received the command, prepared the checkout, or started the native agent
    subprocess. Keep the returned ``session_id`` and call
    ``wait_agent_session_start`` before reporting that an agent was launched;
    treat ``native_started`` as the only startup-success state.

    Pass a stable ``client_command_id`` and reuse it only when retrying the
    same launch after a transport failure or lost response. Reusing it with
    changed launch content returns a conflict.

    ``actor_role`` selects the execution instructions independently of
    ``skill_set_id``. Supported Roles are ``interactive_agent``,
    ``task_agent``, ``task_reviewer``, ``code_reviewer``,
    ``worker_manager``, and ``specialist``. Omit it for the ordinary default
    (``specialist`` for delegated launches, ``interactive_agent`` otherwise).

    Omitted tool/model/thinking/service-tier values use the user's global runtime defaults.
    For an override, use online-worker/model/profile facts and
    ``get_agent_tool_quotas`` first. Pass the exact ``profile_id`` from the
    verified profile facts so model and quota context cannot cross accounts.
    Requester metadata defaults to the current Quorbel session so completion
    can be routed back to it.
    )desc";

// Used by the tool listed with kDiscoverProfiles. Its optional search_root defaults to the empty
// string, the case the text calls no search_root.
extern const std::string_view kDiscoverAndRegisterCodexProfiles =
    R"desc(Explicitly discover authenticated Codex homes under one approved root and register them.

    Calling this tool is the user's approval for this bounded discovery run.
    With no search_root it stays under the current OS user's home. It never
    reads or returns auth JSON/token/key contents, never crosses symlink/root
    boundaries, and uses the official ``codex login status`` probe.
    )desc";

// Used by record_session_user_rule, whose only property is the required rule. It has no session
// property, which matches the text.
extern const std::string_view kRecordSessionUserRule =
    R"desc(Record one exact user-authored rule for the current Quorbel session.

    The current session is taken from trusted worker runtime identity and is
    never accepted as a caller-supplied argument.
    )desc";

// Used by list_session_user_rules, one of the two tools without properties, so its input schema
// has empty "properties" and no "required".
extern const std::string_view kListSessionUserRules =
    R"desc(List the complete user-authored rules for the current Quorbel session.)desc";

// Used by wait_agent_session_start. The default of 60 stated here matches timeout_seconds' schema
// default, but the 1–60 bound appears only in this text. The en dash is one of the non-ASCII
// characters kept byte for byte.
extern const std::string_view kWaitAgentSessionStart =
    R"desc(Bounded wait for a session's native agent to start, fail, or stop.

    Pass the ``session_id`` returned by ``start_agent_session``. This is an
    owner-authorized server-side long-poll (1–60 seconds, default 60). It does
    **not** treat ``queued`` as success and must not be replaced by
    ``wait_for_worker_idle``, tight client polling, Automated Tasks, or the
    Scheduler.

    Returned ``state`` values:
    - ``native_started``: durable ``first_running_at`` proves native start
      (also when the session later reached idle/done after running).
    - ``failed``: current session status is ``error``; includes safe
      ``error_type`` / ``error_message``. Current error beats a historical
      ``first_running_at``.
    - ``stopped``: stop/disconnect terminal status before treating startup as
      successful.
    - ``timeout``: deadline elapsed without a terminal startup outcome; not
      success.

    The response is metadata only—never prompts, transcripts, tool homes, or
    secrets.
    )desc";

// Used by send_input_to_agent_session, where prompt is required, unlike start_agent_session, where
// it defaults to the empty string.
extern const std::string_view kSendInputToAgentSession =
    R"desc(Send prompt input to an existing Quorbel agent session.

    This never creates a Quorbel Task or a new Quorbel session. An idle target
    continues its saved native conversation when available. A running target
    queues this prompt FIFO; the active tool is allowed to reach its natural
    terminal result and the next tool dispatch is gated before this prompt is
    applied. Inline supervisor review is removed; independent Task/Code
    Reviewer Sessions remain separate ordinary flows.
    Session lifecycle updates do not fence ordinary input. The Backend reads
    the current exact Session route while accepting the command.
    )desc";

// Used by call_api. Its inputs property may be an object or null and defaults to null, and
// endpoint_id defaults to the empty string.
extern const std::string_view kCallApi =
    R"desc(Run ANY extension API by id (the generic runner). Find the API and its
    input schema with search_apis first, then pass matching ``inputs``. For an
    API with multiple endpoints, pass the endpoint's id as ``endpoint_id``.

    For a file-type input, pass a LOCAL FILE PATH as its value — it's read and
    uploaded automatically. Generated media (image/audio/video) is saved to a
    local file and its path returned. Async API jobs return quickly with a
    ``job_id``; call ``get_api_job(api_id, job_id)`` to fetch status/results.
    Charged in USD cents per the API's pricing.)desc";

// Used by get_api_job, where api_id and job_id are required, as the text's get_api_job(api_id,
// job_id) shows, and endpoint_id is optional.
extern const std::string_view kGetApiJob =
    R"desc(Fetch the current status/result for an async extension API job returned
    by ``call_api``. This is intentionally a single non-blocking status fetch.
    For a grouped API with multiple async endpoints, pass the endpoint id used
    by ``call_api``.)desc";

// Used by get_workspace, the other tool without properties.
extern const std::string_view kGetWorkspace =
    R"desc(Show agent skills selected automatically from this folder's Git remote.)desc";

// Used by sync_workspace, whose project_local defaults to false.
extern const std::string_view kSyncWorkspace =
    R"desc(Materialize Agent settings outside the working tree by default.)desc";

// Used by use_user_secret. secret_ref is required and name defaults to the empty string.
extern const std::string_view kUseUserSecret =
    R"desc(Inject one Secret Vault reference into the current Session without returning its value.)desc";

// Used by notify_work_complete. status is a plain string whose schema default is "complete";
// user_waiting is named only in this text.
extern const std::string_view kNotifyWorkComplete =
    R"desc(Notify Quorbel that the current worker turn is complete or waiting.

    Use status="complete" when the task is done. Use status="user_waiting" when
    the agent is blocked on the user's next action or decision.
    )desc";

// Used by display_work_progress_to_user. Only one_line_summary is required here, while
// notify_work_complete also requires detailed_summary.
extern const std::string_view kDisplayWorkProgressToUser =
    R"desc(Display this worker turn's progress to the user.

    This records a progress checkpoint for the current Session and updates its
    user-visible Workers grid progress overlay. It does not send input to an
    agent, create a Task or session, or change execution status.
    )desc";

// Used by display_work_plan_to_user, where both one_line_task_summary and plan are required.
extern const std::string_view kDisplayWorkPlanToUser =
    R"desc(Display this worker turn's current plan and task summary to the user.

    Call this before substantive work and again whenever the plan changes. It
    records a durable plan checkpoint, shows the newest plan or progress report
    in the current session's Workers grid, and uses ``one_line_task_summary`` as
    the session title. It does not send input, create a Task/session, or change
    execution status.
    )desc";

// Used by session_history, where cursor defaults to 0, offset to null and max_chars to 8000, and
// none is required.
extern const std::string_view kSessionHistory =
    R"desc(Read a finite snapshot of this agent's own session log.

    The first response fixes snapshot_seq. The returned opaque cursor carries
    both the last consumed sequence and that snapshot boundary, so later pages
    never follow events appended during pagination. This remains a
    compatibility tool; compact, handoff, and resume paths use checkpoint-first
    bounded recovery instead.
    )desc";

}  // namespace mcpserve::descriptions
