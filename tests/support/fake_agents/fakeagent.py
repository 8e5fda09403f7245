"""What a fake agent program shares with the others: its scenario, read from the
JSON file named by <PREFIX>_SCENARIO, and its log in the file named by <PREFIX>_LOG,
each record with the writer's "pid": one JSON line for the start ({"argv", "env",
"cwd", "at": Unix seconds}), one per frame received ({"input": the line as received,
"at"}) and one per write on standard output ({"output": the text, "at": Unix seconds
just before the write, "emission": n}, written before the write and confirmed by
{"sent": n} after it), and what befell the agent, each with its "at": {"signal": name}
per signal it took (with "ignored": true when it went on), {"eof": true} when its input
ended and {"exit": code} as it ends itself; and, for the fakes that speak JSON-RPC
lines, the scenario engine (JsonRpcPeer)."""

import contextlib
import datetime
import itertools
import json
import os
import signal
import sys
import threading
import time

# One line at a time on standard output, whichever thread writes it.
_out_lock = threading.Lock()
# The log that write_out records each write in, once a program opened one.
_out_log = None


def load_scenario(prefix):
    """The scenario file's object; one holding "by_folder" ({folder name: scenario})
    gives the scenario named after the base name of the working folder, or its
    "default" scenario (empty when absent), so one file scripts each session of a
    worker (each runs in a folder of its own) apart."""
    path = os.environ.get(prefix + "_SCENARIO")
    if not path:
        return {}
    with open(path, encoding="utf-8") as f:
        scenario = json.load(f)
    if "by_folder" not in scenario:
        return scenario
    folder = os.path.basename(os.getcwd())
    return scenario["by_folder"].get(folder, scenario.get("default", {}))


class Log:
    def __init__(self, prefix):
        path = os.environ.get(prefix + "_LOG")
        self._file = open(path, "a", encoding="utf-8") if path else None
        self._lock = threading.RLock()  # A signal handler may log while its thread does.
        self._emissions = itertools.count(1)
        global _out_log
        _out_log = self
        self._write({"argv": sys.argv, "env": dict(os.environ), "cwd": os.getcwd(),
                     "pid": os.getpid(), "at": time.time()})

    def input(self, line):
        self._write({"input": line.decode("utf-8", "replace"), "at": time.time()})

    def event(self, record):
        """What befell the agent ({"signal": "INT"}, {"eof": true}, {"exit": 3}), with its
        time."""
        self._write(dict(record, at=time.time()))

    @contextlib.contextmanager
    def emitting(self, records):
        """Records what the agent is about to emit (each record gets "at", the time before
        the write, and the emission's number), then, once the body wrote it, {"sent": the
        number}. An agent killed in between leaves records without their "sent": what
        they hold may or may not have gone out, but nothing that went out is unlogged."""
        with self._lock:
            number = next(self._emissions)
        at = time.time()
        for record in records:
            self._write(dict(record, at=at, emission=number))
        yield
        self._write({"sent": number})

    def stream_ended(self, sent):
        """A stream that ended before its count: how many lines it had written."""
        self._write({"pid": os.getpid(), "stream_sent": sent})

    def _write(self, record):
        if self._file is None:
            return
        record.setdefault("pid", os.getpid())
        with self._lock:
            self._file.write(json.dumps(record) + "\n")
            self._file.flush()


def signal_name(number):
    return signal.Signals(number).name[3:]


def ignore_signals(names, log=None):
    """Ignores the signals `names` lists ("INT", "TERM"); with `log`, SIGINT and SIGTERM
    are logged as they come ({"signal": name, "ignored": true}) and the agent goes on."""
    def logged(number, _frame):
        log.event({"signal": signal_name(number), "ignored": True})

    for name in names:
        number = getattr(signal, "SIG" + name)
        if log is not None and name in ("INT", "TERM"):
            signal.signal(number, logged)
        else:
            signal.signal(number, signal.SIG_IGN)


def log_signals(log, ignored):
    """SIGINT and SIGTERM logged as they come ({"signal": name}), each then taking its
    default action (the process dies), but those `ignored` names: ignored, and logged as
    such when they are SIGINT or SIGTERM."""
    def handler(number, _frame):
        log.event({"signal": signal_name(number)})
        signal.signal(number, signal.SIG_DFL)
        os.kill(os.getpid(), number)

    for name in ("INT", "TERM"):
        signal.signal(getattr(signal, "SIG" + name), handler)
    ignore_signals(ignored, log)


def exit_now(log, code):
    """Ends the program at once with `code`, logged first ({"exit": code})."""
    if log is not None:
        log.event({"exit": code})
    sys.stdout.flush()
    os._exit(code)


def write_out(text, newline=True):
    """Writes `text` on standard output and records it, under one lock, so that the log
    holds the writes in the order they went out."""
    with _out_lock, emitting([{"output": text}]):
        sys.stdout.write(text + ("\n" if newline else ""))
        sys.stdout.flush()


def emitting(records):
    """The log's record of an emission (Log.emitting), or nothing before a log is open."""
    return _out_log.emitting(records) if _out_log is not None else contextlib.nullcontext()


def write_err(text):
    sys.stderr.write(text)
    sys.stderr.flush()


def now():
    """The current UTC time in RFC 3339 with milliseconds."""
    at = datetime.datetime.now(datetime.timezone.utc)
    return at.isoformat(timespec="milliseconds").replace("+00:00", "Z")


def lookup(value, path):
    """The member at a dotted path ("params.turn.id"), or None."""
    for part in path.split("."):
        if not isinstance(value, dict) or part not in value:
            return None
        value = value[part]
    return value


def substitute(template, context):
    """Replaces "{{path}}" in a scenario value by the value at that path of the
    context: a string that is exactly one placeholder takes the value itself, any
    other string gets the value's text (a string as it is, anything else as JSON)."""
    if isinstance(template, dict):
        return {k: substitute(v, context) for k, v in template.items()}
    if isinstance(template, list):
        return [substitute(v, context) for v in template]
    if not isinstance(template, str) or "{{" not in template:
        return template
    if template.startswith("{{") and template.endswith("}}") and template.count("{{") == 1:
        return lookup(context, template[2:-2])
    out = ""
    rest = template
    while "{{" in rest:
        before, _, after = rest.partition("{{")
        path, _, rest = after.partition("}}")
        value = lookup(context, path)
        out += before + (value if isinstance(value, str) else json.dumps(value))
    return out + rest


def substitute_json(template, context):
    """Replaces "{{path}}" in a text by the JSON text of the value at that path,
    for frames written as raw text."""
    out = ""
    rest = template
    while "{{" in rest:
        before, _, after = rest.partition("{{")
        path, _, rest = after.partition("}}")
        out += before + json.dumps(lookup(context, path))
    return out + rest


def reply(answer):
    """Answers a one-shot command as a scenario entry says: {"stdout": text,
    "stderr": text, "repeat": n (stdout n times over), "hang": true (waits for a
    signal, whose default action ends the program), "exit": code (default 0)}."""
    answer = answer or {}
    sys.stdout.write(answer.get("stdout", "") * answer.get("repeat", 1))
    sys.stdout.flush()
    write_err(answer.get("stderr", ""))
    if answer.get("hang"):
        while True:
            signal.pause()
    return answer.get("exit", 0)


class JsonRpcPeer:
    """Answers JSON-RPC lines on standard input as a scenario says:

      {"on_start": [actions], "on_eof": [actions], "ignore_signals": ["INT", "TERM"],
       "methods": {"initialize": [[actions for the 1st call], [for the 2nd], ...]},
       "responses": [[actions for the 1st response received], [for the 2nd], ...]}

    A method's (or the responses') last action list also serves every later one. A
    request with no list gets the peer's default actions for its method, else an
    empty result; notifications get nothing. The end of input runs "on_eof"
    (default: exit 0).

    Actions, each an object with one of these members:
      {"respond": {...}}        the members given plus the request's "id" (so
                                "result", "error", both, or neither)
      {"respond_to": "method", "result": {...}}
                                answers the oldest unanswered request of that method
      {"send": {...}}           any object, e.g. a notification or a request
      {"raw": "text", "repeat": n, "newline": false}
                                text written as it is (n times over); a line feed
                                follows unless "newline" is false
      {"stderr": "text", "repeat": n}
                                text on standard error (n times over)
      {"notify": PATH}          writes a line to PATH (a FIFO a test waits on) once
                                everything before it was written
      {"read_bytes": n}         reads n bytes of standard input and drops them, so
                                a test knows that the client's next write began
      {"end_streams": true}     ends every stream still running (each ends after the
                                line it is writing) and waits for them
      {"join_streams": true}    waits until every stream has ended by its count
      {"exit": code}            ends at once with that status
      {"delay_ms": n}           waits n ms before the next action (a slow agent)
      {"hang": true}            waits for a signal (its default action ends the program)
      {"stream": {"send": {...}, "every_ms": n, "count": n, "until": "method",
                  "notify_after": n, "notify": PATH}}
                                a thread of its own sends the object over and over,
                                "{{seq}}" standing for 1, 2, 3, ... ("raw": text sends
                                that text instead): every n ms (0: as fast as the pipe
                                takes them), "count" times (default: without end),
                                until a message with the method "until" arrives (that
                                message's actions run once the stream has ended);
                                once "notify_after" lines went out it writes a line
                                to "notify"
    In "send", "respond", "respond_to" results and "stderr" values "{{path}}" stands
    for a member of the message being handled ("{{id}}", "{{params.threadId}}",
    "{{result.outcome}}" of a response), under "last" of the last message of a
    method ("{{last.turn/steer.params.clientUserMessageId}}"), or "{{now}}", the
    current UTC time in RFC 3339 with milliseconds; in "raw" it gives that member's
    JSON text. Every answer also carries the peer's envelope members."""

    def __init__(self, prefix, scenario, envelope=None, defaults=None):
        self.prefix = prefix
        self.scenario = scenario
        self.envelope = envelope or {}
        self.defaults = defaults or {}
        self.calls = {}
        self.unanswered = []  # (method, id) in arrival order
        self.last = {}  # method -> the last message received with it
        self.streams = []  # (until method, stop event, thread)
        self.log = None

    def run(self):
        log = self.log = Log(self.prefix)
        log_signals(log, self.scenario.get("ignore_signals", []))
        self.perform(self.scenario.get("on_start", []), {})
        for line in sys.stdin.buffer:
            log.input(line)
            text = line.decode("utf-8", "replace").strip()
            if not text:
                continue
            try:
                message = json.loads(text)
            except ValueError:
                continue
            if isinstance(message, dict):
                self.handle(message)
        log.event({"eof": True})
        self.perform(self.scenario.get("on_eof", [{"exit": 0}]), {})

    def handle(self, message):
        method = message.get("method")
        if not isinstance(method, str):
            if "id" in message:
                self.perform(self.next_actions("responses", self.scenario.get("responses")),
                             self.context(message))
            return
        self.last[method] = message
        self.end_streams(method)
        context = self.context(message)
        if "id" not in message:
            self.perform(self.actions_for(method), context)
            return
        self.unanswered.append((method, message["id"]))
        actions = self.actions_for(method)
        if actions is None:
            actions = self.defaults.get(method, [{"respond": {"result": {}}}])
        self.perform(actions, context)

    def context(self, message):
        return dict(message, last=self.last, now=now())

    def actions_for(self, method):
        return self.next_actions(method, self.scenario.get("methods", {}).get(method))

    def next_actions(self, key, lists):
        if not lists:
            return None
        count = self.calls.get(key, 0)
        self.calls[key] = count + 1
        return lists[min(count, len(lists) - 1)]

    def perform(self, actions, context):
        for action in actions or []:
            if "respond" in action:
                answer = dict(self.envelope, id=context.get("id"))
                answer.update(substitute(action["respond"], context))
                self.answered(context.get("method"), context.get("id"))
                write_out(json.dumps(answer))
            elif "respond_to" in action:
                self.respond_to(action["respond_to"],
                                substitute(action.get("result", {}), context))
            elif "send" in action:
                write_out(json.dumps(substitute(action["send"], context)))
            elif "raw" in action:
                text = substitute_json(action["raw"], context)
                write_out(text * action.get("repeat", 1), action.get("newline", True))
            elif "stderr" in action:
                write_err(substitute(action["stderr"], context) * action.get("repeat", 1))
            elif "notify" in action:
                with open(action["notify"], "w") as fifo:
                    fifo.write("done\n")
            elif "stream" in action:
                self.start_stream(action["stream"], context)
            elif "read_bytes" in action:
                sys.stdin.buffer.read(action["read_bytes"])
            elif "delay_ms" in action:
                time.sleep(action["delay_ms"] / 1000)
            elif "hang" in action:
                signal.pause()
            elif "end_streams" in action:
                self.join_streams(ending=True)
            elif "join_streams" in action:
                self.join_streams(ending=False)
            elif "exit" in action:
                exit_now(self.log, action["exit"])

    def answered(self, method, request_id):
        if (method, request_id) in self.unanswered:
            self.unanswered.remove((method, request_id))

    def respond_to(self, method, result):
        for waiting_method, request_id in self.unanswered:
            if waiting_method == method:
                self.answered(method, request_id)
                write_out(json.dumps(dict(self.envelope, id=request_id, result=result)))
                return

    def start_stream(self, options, context):
        stop = threading.Event()

        def run():
            seq = 0
            while not stop.is_set() and seq < options.get("count", float("inf")):
                seq += 1
                line_context = dict(context, seq=seq)
                if "raw" in options:
                    write_out(substitute_json(options["raw"], line_context))
                else:
                    write_out(json.dumps(substitute(options["send"], line_context)))
                if seq == options.get("notify_after"):
                    with open(options["notify"], "w") as fifo:
                        fifo.write("done\n")
                if options.get("every_ms"):
                    stop.wait(options["every_ms"] / 1000)
            if stop.is_set() and self.log is not None:
                self.log.stream_ended(seq)

        thread = threading.Thread(target=run, daemon=True)
        self.streams.append((options.get("until"), stop, thread))
        thread.start()

    def join_streams(self, ending):
        for stream in list(self.streams):
            if ending:
                stream[1].set()
            stream[2].join()
            self.streams.remove(stream)

    def end_streams(self, method):
        for until, stop, thread in [s for s in self.streams if s[0] == method]:
            stop.set()
            thread.join()
            self.streams.remove((until, stop, thread))
