# The shared body of the fake coding agents (claude, codex): a terminal UI
# with an input box, typed and pasted input, transcripts in each agent's own
# JSON-lines format, resuming by id, Claude's message socket, and failure
# switches read from FAKE_CLAUDE_* or FAKE_CODEX_* (see README.md).
import os
import sys
import json
import queue
import secrets
import select
import signal
import socket
import subprocess
import termios
import threading
import time
import tty
import uuid

MARK = '"crossSessionInbound":"accept"'
FLAVOUR = "claude"


def switch(name):
    """The failure switch FAKE_<AGENT>_<name> as text, or None."""
    return os.environ.get("FAKE_%s_%s" % (FLAVOUR.upper(), name))


def env_int(name, default=None):
    v = switch(name)
    if v is None or v == "":
        return default
    try:
        return int(v)
    except ValueError:
        return default


def parse_args(argv):
    opts = {"session": None, "resume": None, "settings": "", "print": None, "prompt": None}
    i = 0
    if FLAVOUR == "codex" and argv[:1] == ["resume"] and len(argv) > 1:
        opts["resume"] = argv[1]
        i = 2
    while i < len(argv):
        a = argv[i]
        nxt = argv[i + 1] if i + 1 < len(argv) else None
        if a == "--session-id" and nxt is not None:
            opts["session"] = nxt; i += 2; continue
        if a in ("--resume", "-r") and nxt is not None:
            opts["resume"] = nxt; i += 2; continue
        if a == "--settings" and nxt is not None:
            opts["settings"] = nxt; i += 2; continue
        if a in ("-p", "--print") and nxt is not None and FLAVOUR == "claude":
            opts["print"] = nxt; i += 2; continue
        if FLAVOUR == "codex" and a in ("-m", "--model", "-c", "--config", "-C", "--cd", "-s", "--sandbox", "-a",
                                        "--ask-for-approval") and nxt is not None:
            i += 2; continue
        if not a.startswith("-") and opts["prompt"] is None:
            opts["prompt"] = a
        i += 1
    return opts


def now_iso():
    t = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


class ClaudeTranscript:
    def __init__(self, session, cwd):
        self.session = session
        self.cwd = cwd
        slug = "".join(c if c.isalnum() else "-" for c in cwd)
        self.dir = os.path.join(os.path.expanduser("~"), ".claude", "projects", slug)
        self.path = os.path.join(self.dir, session + ".jsonl")
        self.parent = None
        self.enabled = switch("NO_TRANSCRIPT") != "1"
        if self.enabled:
            # The file exists from the start, so a watcher can tell "not yet" from "no transcript".
            os.makedirs(self.dir, exist_ok=True)
            open(self.path, "a").close()

    def write(self, obj):
        if not self.enabled:
            return
        os.makedirs(self.dir, exist_ok=True)
        base = {"parentUuid": self.parent, "isSidechain": False, "userType": "external", "cwd": self.cwd,
                "sessionId": self.session, "version": "0.0.0-fake", "uuid": str(uuid.uuid4()),
                "timestamp": now_iso()}
        base.update(obj)
        self.parent = base["uuid"]
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(base, ensure_ascii=False, separators=(",", ":")) + "\n")

    def user(self, text):
        self.write({"type": "user", "message": {"role": "user", "content": text}})
        self.turns = getattr(self, "turns", 0) + 1

    def assistant(self, text):
        model = switch("MODEL") or "fake"
        tokens = 1000 * getattr(self, "turns", 1)
        if switch("TOOLS") == "1":
            # A tool call and its result, as the agent records an edit that created a file.
            self.write({"type": "assistant", "message": {"role": "assistant", "model": model, "stop_reason": "tool_use",
                                                           "content": [{"type": "tool_use", "id": "t1", "name": "Write",
                                                                        "input": {"file_path": "notes.txt"}}]}})
            self.write({"type": "user", "message": {"role": "user", "content": [
                {"type": "tool_result", "tool_use_id": "t1", "content": "File created"}]},
                "toolUseResult": {"type": "create", "filePath": os.path.join(self.cwd, "notes.txt"),
                                  "content": "one\ntwo\n"}})
        if switch("API_ERROR") == "1":
            self.write({"type": "assistant", "isApiErrorMessage": True, "error": "authentication_failed",
                        "message": {"role": "assistant", "model": "<synthetic>", "stop_reason": "stop_sequence",
                                    "content": [{"type": "text", "text": "API Error: 401 invalid x-api-key"}]}})
        else:
            self.write({"type": "assistant", "message": {"role": "assistant", "model": model, "stop_reason": "end_turn",
                                                           "usage": {"input_tokens": tokens, "cache_read_input_tokens": 7,
                                                                     "cache_creation_input_tokens": 3},
                                                           "content": [{"type": "text", "text": text}]}})
        self.status_line(tokens)

    def status_line(self, tokens):
        """Runs the configured status-line command with the conversation's description, as the agent does."""
        try:
            with open(os.path.join(os.path.expanduser("~"), ".claude", "settings.json")) as f:
                command = json.load(f).get("statusLine", {}).get("command")
        except (OSError, ValueError, AttributeError):
            return
        if not command:
            return
        model = switch("MODEL") or "fake"
        payload = {"session_id": self.session, "cwd": self.cwd, "model": {"id": model, "display_name": "Fake"},
                   "context_window": {"context_window_size": 200000, "total_input_tokens": tokens,
                                      "used_percentage": tokens * 100 // 200000}}
        subprocess.run(["/bin/sh", "-c", command], input=json.dumps(payload).encode(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)

    def enqueue(self, text):
        self.write({"type": "queue-operation", "operation": "enqueue", "content": text})


class CodexRollout:
    """A Codex rollout: ~/.codex/sessions/YYYY/MM/DD/rollout-<time>-<id>.jsonl."""

    def __init__(self, session, cwd, resumed):
        self.session = session
        self.enabled = switch("NO_TRANSCRIPT") != "1"
        root = os.path.join(os.path.expanduser("~"), ".codex", "sessions")
        self.path = None
        if resumed and os.path.isdir(root):
            for folder, _, files in os.walk(root):
                for f in files:
                    if f.startswith("rollout-") and f.endswith(session + ".jsonl"):
                        self.path = os.path.join(folder, f)
        if self.path is None:
            t = time.gmtime()
            folder = os.path.join(root, time.strftime("%Y", t), time.strftime("%m", t), time.strftime("%d", t))
            self.path = os.path.join(folder, "rollout-%s-%s.jsonl" % (time.strftime("%Y-%m-%dT%H-%M-%S", t), session))
        if self.enabled:
            os.makedirs(os.path.dirname(self.path), exist_ok=True)
            if not os.path.exists(self.path):
                self.write("session_meta", {"id": session, "timestamp": now_iso(), "cwd": cwd,
                                            "originator": "codex_cli_rs", "cli_version": "0.0.0-fake"})

    def write(self, kind, payload):
        if not self.enabled:
            return
        # Held open for the life of the process, as the real one does (lsof finds it).
        if getattr(self, "handle", None) is None:
            self.handle = open(self.path, "a", encoding="utf-8")
        self.handle.write(json.dumps({"timestamp": now_iso(), "type": kind, "payload": payload},
                                     ensure_ascii=False, separators=(",", ":")) + "\n")
        self.handle.flush()

    def user(self, text):
        self.write("response_item", {"type": "message", "role": "user",
                                     "content": [{"type": "input_text", "text": text}]})
        self.write("event_msg", {"type": "user_message", "message": text, "images": []})

    def assistant(self, text):
        if switch("TOOLS") == "1":
            patch = "*** Begin Patch\n*** Add File: notes.txt\n+one\n+two\n*** End Patch\n"
            self.write("response_item", {"type": "custom_tool_call", "name": "apply_patch", "call_id": "c1",
                                         "input": patch})
            self.write("response_item", {"type": "custom_tool_call_output", "call_id": "c1",
                                         "output": "Success. Updated the following files:\nA notes.txt"})
        if switch("FAIL") == "1":
            self.write("event_msg", {"type": "task_complete", "last_agent_message": None,
                                     "error": {"message": json.dumps({"status": 401, "error": {
                                         "type": "invalid_request_error", "message": "Incorrect API key"}})}})
            return
        self.write("response_item", {"type": "message", "role": "assistant",
                                     "content": [{"type": "output_text", "text": text}]})
        self.write("event_msg", {"type": "agent_message", "message": text})
        self.write("event_msg", {"type": "task_complete", "last_agent_message": text})

    def enqueue(self, text):
        pass  # Codex keeps queued input in memory; it reaches the rollout when taken


class Agent:
    def __init__(self, opts):
        self.session = opts["resume"] or opts["session"] or str(uuid.uuid4())
        self.resumed = opts["resume"] is not None
        if FLAVOUR == "codex":
            self.transcript = CodexRollout(self.session, os.getcwd(), self.resumed)
        else:
            self.transcript = ClaudeTranscript(self.session, os.getcwd())
        self.box = ""
        self.history = []
        self.queued = []
        self.busy_until = 0.0
        self.submissions = 0
        self.swallow = env_int("SWALLOW_ENTER", 0)
        self.stuck = False  # a half-typed line ignores Enter until Ctrl-C clears it
        self.half = env_int("HALF_TYPED", 0)
        self.crash_after = env_int("CRASH_AFTER")
        self.stall_after = env_int("STALL_AFTER")
        self.work = env_int("WORK_MS", 300) / 1000.0
        self.inbound = queue.Queue()
        self.utf8 = b""
        self.paste = None
        self.pending_esc = b""
        self.socket_path = None
        self.files = []

    # ---- screen
    def draw(self):
        if FLAVOUR == "codex":
            return self.draw_codex()
        return self.draw_claude()

    def draw_codex(self):
        try:
            cols, rows = os.get_terminal_size(1)
        except OSError:
            cols, rows = 80, 24
        box_lines = [("\u203a " if n == 0 else "  ") + line for n, line in enumerate(self.box.split("\n"))]
        footer = []
        if self.busy():
            footer.append("\u2022 Working (%ds \u2022 esc to interrupt)" % int(self.busy_until - time.time() + 1))
        if self.queued:
            footer.append("  \u21b3 queued: %s" % self.queued[0].split("\n")[0][:40])
        hint = "  \u23ce send   \u21e7\u23ce newline   \u2303C quit"
        room = max(1, rows - len(footer) - 3)
        shown = box_lines[-room:]
        top_room = max(0, rows - len(footer) - len(shown) - 3)
        hist = self.history[-top_room:] if top_room else []
        out = ["\x1b[H\x1b[2J"]
        for l in hist + footer:
            out.append(l[: cols - 1] + "\r\n")
        out.append("\r\n".join(shown) + "\r\n\r\n" + hint)
        sys.stdout.write("".join(out))
        sys.stdout.flush()

    def draw_claude(self):
        try:
            cols, rows = os.get_terminal_size(1)
        except OSError:
            cols, rows = 80, 24
        rule = "\u2500" * max(4, cols - 1)
        box_lines = []
        for n, line in enumerate(self.box.split("\n")):
            box_lines.append(("\u276f " if n == 0 else "  ") + line)
        footer = []
        if self.busy():
            footer.append("\u2736 Thinking\u2026 (%ds \u00b7 esc to interrupt)" % int(self.busy_until - time.time() + 1))
        if self.queued:
            footer.append("  Press up to edit queued messages")
        hint = ["  ? for shortcuts"]
        room = max(0, rows - len(footer) - 2 - len(hint) - 1)
        shown = box_lines[-room:] if room else []
        top_room = max(0, rows - len(footer) - len(shown) - 2 - len(hint) - 1)
        hist = self.history[-top_room:] if top_room else []
        out = ["\x1b[H\x1b[2J"]
        for l in hist:
            out.append(l[: cols - 1] + "\r\n")
        for l in footer:
            out.append(l + "\r\n")
        out.append(rule + "\r\n")
        for l in shown:
            out.append(l + "\r\n")
        out.append(rule + "\r\n")
        out.append(hint[0])
        sys.stdout.write("".join(out))
        sys.stdout.flush()

    def busy(self):
        return time.time() < self.busy_until

    # ---- turns
    def take_turn(self, text, via="typed"):
        self.transcript.user(text)
        first = text.strip().split("\n")[0]
        self.history.append("> " + first)
        self.busy_until = time.time() + self.work

    def finish_turn(self):
        self.transcript.assistant("Done.")
        self.history.append("\u23fa Done.")
        if self.queued:
            self.take_turn(self.queued.pop(0), via="queue")

    def submit(self):
        text = self.box
        if self.swallow > 0:
            self.swallow -= 1
            return
        if self.stuck:
            return
        if self.half > 0 and text:
            self.half -= 1
            self.box = text[: len(text) // 2]
            self.stuck = True
            return
        if not text.strip():
            return
        self.submissions += 1
        if self.crash_after is not None and self.submissions > self.crash_after:
            sys.stdout.write("\r\nfake claude: crashed\r\n")
            sys.stdout.flush()
            os._exit(3)
        self.box = ""
        if self.busy():
            self.queued.append(text)
            self.transcript.enqueue(text)
        else:
            self.take_turn(text)

    # ---- input
    def feed(self, data):
        data = self.pending_esc + data
        self.pending_esc = b""
        i = 0
        while i < len(data):
            if self.paste is not None:
                end = data.find(b"\x1b[201~", i)
                if end < 0:
                    # keep a possible partial end marker for the next read
                    cut = len(data)
                    for k in range(1, 6):
                        if data.endswith(b"\x1b[201~"[:k]):
                            cut = len(data) - k
                            break
                    self.paste += data[i:cut]
                    self.pending_esc = data[cut:]
                    return
                self.paste += data[i:end]
                self.insert(self.paste.replace(b"\r\n", b"\n").replace(b"\r", b"\n"))
                self.paste = None
                i = end + 6
                continue
            b = data[i:i + 1]
            if b == b"\x1b":
                if data.startswith(b"\x1b[200~", i):
                    self.paste = b""
                    i += 6
                    continue
                if len(data) - i < 6 and b"\x1b[200~".startswith(data[i:]):
                    self.pending_esc = data[i:]
                    return
                j = i + 1
                if j < len(data) and data[j:j + 1] == b"[":
                    j += 1
                    while j < len(data) and not (0x40 <= data[j] <= 0x7E):
                        j += 1
                    j += 1
                i = max(j, i + 1)
                continue
            if b == b"\r":
                self.submit()
            elif b == b"\n":
                self.insert(b"\n")
            elif b == b"\x03":
                self.box = ""
                self.stuck = False
            elif b in (b"\x7f", b"\x08"):
                self.box = self.box[:-1]
            elif data[i] < 0x20:
                pass
            else:
                self.insert(b)
            i += 1

    def insert(self, raw):
        self.utf8 += raw
        try:
            text = self.utf8.decode("utf-8")
            self.utf8 = b""
        except UnicodeDecodeError as e:
            if e.start > 0 and len(self.utf8) - e.start < 4:
                text = self.utf8[: e.start].decode("utf-8")
                self.utf8 = self.utf8[e.start:]
            else:
                text = self.utf8.decode("utf-8", "replace")
                self.utf8 = b""
        self.box += "".join(c for c in text if c == "\n" or c >= " ")

    # ---- message socket
    def serve_socket(self, settings):
        if MARK not in settings.replace(" ", ""):
            return
        home = os.path.expanduser("~")
        folder = os.path.join(home, ".claude", "sessions")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        pid = os.getpid()
        self.socket_path = os.path.join(folder, "%d.sock" % pid)
        token = secrets.token_hex(16)
        if switch("EMPTY_TOKEN") == "1":
            token_written = ""
        else:
            token_written = token
        reg_pid = pid + 1 if switch("WRONG_PID") == "1" else pid
        reg = os.path.join(folder, "%d.json" % pid)
        key = os.path.join(folder, "%d.%s.key" % (pid, secrets.token_hex(4)))
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            os.unlink(self.socket_path)
        except OSError:
            pass
        srv.bind(self.socket_path)
        os.chmod(self.socket_path, 0o600)
        srv.listen(8)
        with open(reg, "w") as f:
            json.dump({"pid": reg_pid, "sessionId": self.session, "cwd": os.getcwd(),
                       "messagingSocketPath": self.socket_path, "startedAt": int(time.time() * 1000)}, f)
        fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"peerToken": token_written}, f)
        self.files = [reg, key, self.socket_path]
        silent = switch("SOCKET_SILENT") == "1"

        def serve():
            while True:
                try:
                    conn, _ = srv.accept()
                except OSError:
                    return
                with conn:
                    conn.settimeout(2)
                    data = b""
                    try:
                        while data.count(b"\n") < 2:
                            chunk = conn.recv(65536)
                            if not chunk:
                                break
                            data += chunk
                    except OSError:
                        continue
                    lines = data.decode("utf-8", "replace").split("\n")
                    try:
                        auth = json.loads(lines[0])
                        msg = json.loads(lines[1])
                    except (ValueError, IndexError):
                        continue
                    if auth.get("type") != "auth" or not token or auth.get("token") != token:
                        try:
                            conn.sendall(b'{"type":"error","error":"unauthorized"}\n')
                        except OSError:
                            pass
                        continue
                    try:
                        conn.sendall(b'{"type":"ok"}\n')
                    except OSError:
                        pass
                    if not silent:
                        self.inbound.put(msg.get("message", {}).get("content", ""))
                    os.write(self.wake_w, b"x")

        self.wake_r, self.wake_w = os.pipe()
        threading.Thread(target=serve, daemon=True).start()

    def cleanup(self, *_):
        for p in self.files:
            try:
                os.unlink(p)
            except OSError:
                pass
        os._exit(0)

    # ---- main loop
    def run(self, opts):
        signal.signal(signal.SIGTERM, self.cleanup)
        signal.signal(signal.SIGHUP, self.cleanup)
        self.wake_r = None
        if FLAVOUR == "claude":
            self.serve_socket(opts["settings"])
        if FLAVOUR == "codex":
            self.history.append(">_ OpenAI Codex (test stand-in)")
        else:
            self.history.append("\u273b Welcome to Claude Code (test stand-in)")
        if self.resumed:
            self.history.append("  Resumed session %s" % self.session)
        sys.stdout.write("\r\n".join(self.history) + "\r\n")
        sys.stdout.flush()
        ready = env_int("READY_MS", 0)
        if ready:
            time.sleep(ready / 1000.0)
            if switch("DROP_EARLY_INPUT") == "1":
                termios.tcflush(0, termios.TCIFLUSH)
        self.draw()
        if opts.get("prompt"):
            self.take_turn(opts["prompt"])
        stalled = self.stall_after == 0
        while True:
            fds = [] if stalled else [0]
            if self.wake_r is not None:
                fds.append(self.wake_r)
            timeout = 0.1 if (self.busy() or self.busy_until) else 1.0
            r, _, _ = select.select(fds, [], [], timeout)
            changed = False
            if 0 in r:
                data = os.read(0, 65536)
                if not data:
                    self.cleanup()
                self.feed(data)
                changed = True
            if self.wake_r is not None and self.wake_r in r:
                os.read(self.wake_r, 4096)
                while not self.inbound.empty():
                    text = self.inbound.get()
                    if self.busy():
                        self.queued.append(text)
                        self.transcript.enqueue(text)
                    else:
                        self.take_turn(text, via="socket")
                changed = True
            if self.busy_until and not self.busy():
                self.busy_until = 0.0
                self.finish_turn()
                changed = True
            if self.busy():
                changed = True
            if self.stall_after is not None and self.submissions >= self.stall_after:
                stalled = True
            if changed:
                self.draw()


def main(flavour="claude"):
    global FLAVOUR
    FLAVOUR = flavour
    if "--help" in sys.argv[1:]:
        print("Usage: %s [options] [PROMPT]   (test stand-in)" % flavour)
        return
    opts = parse_args(sys.argv[1:])
    if opts["print"] is not None:
        print("Done.")
        return
    agent = Agent(opts)
    fd = 0
    old = termios.tcgetattr(fd) if os.isatty(fd) else None
    if old is not None:
        tty.setraw(fd)
        sys.stdout.write("\x1b[?2004h")  # bracketed paste on, as the real one asks
    try:
        agent.run(opts)
    finally:
        if old is not None:
            termios.tcsetattr(fd, termios.TCSADRAIN, old)


