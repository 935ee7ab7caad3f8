"""Client of build/orvela-harness, the headless core, for the Python tests.

    from harness import Harness, HarnessError

    with Harness() as h:                       # fresh HOME and XDG folders
        status = h.call("app_status")          # the value, or HarnessError
        answer = h.cmd("aws_cancel", {"streamId": 1})   # the whole answer line
        h.ctl("pick", path="/some/folder")
        page = h.serve("orvela://localhost/konto/")
        msgs = h.wait_channel_end(7)           # messages of channel 7, in index order

Each Harness runs its own harness process with HOME, XDG_DATA_HOME,
XDG_CONFIG_HOME and XDG_CACHE_HOME pointing into a fresh folder under the
build folder (not /tmp: the folder picker refuses system folders). Nothing
else of the caller's XDG environment reaches the process. The protocol is
described in tests/README.md.
"""
import atexit
import base64
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

BUILD_DIR = Path(os.environ.get("ORVELA_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
SOURCE_DIR = Path(os.environ.get("ORVELA_SOURCE_DIR", Path(__file__).resolve().parents[2]))
HARNESS = BUILD_DIR / "orvela-harness"
BUNDLE_ID = "pl.orvela.desktop"
DEFAULT_TIMEOUT = 15.0


class HarnessError(Exception):
    """A command answered with an error; .text is the error text the page gets."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text


_homes_made = []


@atexit.register
def _remove_homes():
    for home in _homes_made:
        shutil.rmtree(home, ignore_errors=True)


def make_home(prefix="home-"):
    """A fresh folder under the tests' homes folder (ORVELA_TEST_HOMES, else
    build/test-homes), to serve as a test's HOME; removed when the test program
    ends."""
    root = Path(os.environ.get("ORVELA_TEST_HOMES") or BUILD_DIR / "test-homes")
    root.mkdir(parents=True, exist_ok=True)
    home = Path(tempfile.mkdtemp(prefix=prefix, dir=root))
    _homes_made.append(home)
    return home


def connect_to_entries(port, hosts, from_port=443, to_host="127.0.0.1"):
    """libcurl CONNECT_TO entries sending each host's from_port to to_host:port."""
    return [f"{host}:{from_port}:{to_host}:{port}" for host in hosts]


def harness_env(home, connect_to=None, ca_file=None, extra=None):
    """The environment of a harness process living in `home`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and not k.startswith("ORVELA_TEST_")}
    home = Path(home)
    env.update({
        "HOME": str(home),
        "XDG_DATA_HOME": str(home / ".local" / "share"),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "XDG_CACHE_HOME": str(home / ".cache"),
        "LC_ALL": "C.UTF-8",
    })
    if connect_to:
        env["ORVELA_TEST_CONNECT_TO"] = ",".join(connect_to)
    if ca_file:
        env["ORVELA_TEST_CA_FILE"] = str(ca_file)
    if extra:
        for key, value in extra.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
    return env


def run_expecting_exit(home, env_extra=None, timeout=DEFAULT_TIMEOUT):
    """Starts the harness and waits for it to end on its own (a failing setup).
    Returns (exit code, standard output, standard error)."""
    proc = subprocess.run([str(HARNESS)], env=harness_env(home, extra=env_extra), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout, text=True)
    return proc.returncode, proc.stdout, proc.stderr


class Harness:
    """One harness process. Thread-safe for one test at a time."""

    def __init__(self, home=None, connect_to=None, ca_file=None, env=None, downloads=True, keep_home=False):
        self.home = Path(home) if home else make_home()
        self._own_home = home is None and not keep_home
        if downloads:
            (self.home / "Downloads").mkdir(parents=True, exist_ok=True)
        self.env = harness_env(self.home, connect_to, ca_file, env)
        self._next_id = 1
        self._lock = threading.Condition()
        self._answers = {}
        self._channels = {}       # channel -> {index: message}
        self._channel_ends = {}   # channel -> count of messages sent
        self.events = []          # (name, payload)
        self.opened = []          # URLs handed to the opener
        self.pickers = []         # titles of folder pickers shown
        self.other_lines = []
        self.ready = False
        self.proc = subprocess.Popen([str(HARNESS)], env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._stderr = []
        self._readers = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self._readers:
            reader.start()
        self._wait(lambda: self.ready or self.proc.poll() is not None, DEFAULT_TIMEOUT)
        if not self.ready:
            self.close()
            raise RuntimeError(f"harness did not start (exit {self.proc.returncode}): {self.stderr}")

    # -- paths -----------------------------------------------------------------
    @property
    def data_dir(self):
        return self.home / ".local" / "share" / BUNDLE_ID

    @property
    def db_path(self):
        return self.data_dir / "orvela.db"

    @property
    def downloads(self):
        return self.home / "Downloads"

    @property
    def stderr(self):
        return "".join(self._stderr)

    # -- requests --------------------------------------------------------------
    def send(self, request):
        """Sends one request object (an "id" is added when missing); returns its id."""
        with self._lock:
            if "id" not in request:
                request = dict(request, id=self._next_id)
                self._next_id += 1
        line = json.dumps(request, ensure_ascii=False) + "\n"
        self.proc.stdin.write(line.encode("utf-8"))
        self.proc.stdin.flush()
        return request["id"]

    def answer(self, request_id, timeout=DEFAULT_TIMEOUT):
        """Waits for the answer line of that id."""
        key = json.dumps(request_id)
        if not self._wait(lambda: key in self._answers, timeout):
            raise TimeoutError(f"no answer for id {request_id}; stderr: {self.stderr}")
        with self._lock:
            return self._answers.pop(key)

    def request(self, request, timeout=DEFAULT_TIMEOUT):
        return self.answer(self.send(request), timeout)

    def cmd(self, name, args=None, timeout=DEFAULT_TIMEOUT):
        """Calls a command with JSON arguments; returns the answer line as a dict."""
        request = {"cmd": name}
        if args is not None:
            request["args"] = args
        return self.request(request, timeout)

    def cmd_raw(self, name, body, headers, timeout=DEFAULT_TIMEOUT):
        """Calls a command with a raw byte body and request headers (dict or pairs)."""
        request = {"cmd": name, "body_b64": base64.b64encode(body).decode(), "headers": headers}
        return self.request(request, timeout)

    def call(self, name, args=None, timeout=DEFAULT_TIMEOUT):
        """Calls a command; returns its JSON value or bytes, raises HarnessError."""
        answer = self.cmd(name, args, timeout)
        return self.result(answer)

    @staticmethod
    def raw_value(answer):
        """The value of a JSON answer exactly as the core wrote it (bytes for
        byte: member order, escaping, no blanks)."""
        line = answer["_line"]
        marker = ',"ok":true,"value":'
        return line[line.index(marker) + len(marker):-1]

    @staticmethod
    def result(answer):
        if not answer.get("ok"):
            raise HarnessError(answer.get("error"))
        if "bytes_b64" in answer:
            return base64.b64decode(answer["bytes_b64"])
        return answer.get("value")

    def ctl(self, name, timeout=DEFAULT_TIMEOUT, **fields):
        """A control line, e.g. ctl("pick", path=P), ctl("opener", fail=None)."""
        answer = self.request(dict({"ctl": name}, **fields), timeout)
        if not answer.get("ok"):
            raise HarnessError(answer.get("error"))
        return answer

    def serve(self, url, timeout=DEFAULT_TIMEOUT):
        """A page request: returns (status, headers, body bytes)."""
        answer = self.request({"serve": url}, timeout)
        if "status" not in answer:
            raise HarnessError(answer.get("error"))
        return answer["status"], answer["headers"], base64.b64decode(answer["body_b64"])

    # -- channels and events ------------------------------------------------------
    def channel_messages(self, channel):
        """The messages of a channel received so far, in index order."""
        with self._lock:
            got = self._channels.get(channel, {})
            return [got[i] for i in sorted(got)]

    def wait_channel_end(self, channel, timeout=DEFAULT_TIMEOUT):
        """Waits until the core dropped the channel and all its messages arrived."""
        def done():
            count = self._channel_ends.get(channel)
            return count is not None and len(self._channels.get(channel, {})) >= count
        if not self._wait(done, timeout):
            raise TimeoutError(f"channel {channel} did not end: {self.channel_messages(channel)}")
        return self.channel_messages(channel)

    def wait_channel_count(self, channel, count, timeout=DEFAULT_TIMEOUT):
        if not self._wait(lambda: len(self._channels.get(channel, {})) >= count, timeout):
            raise TimeoutError(f"channel {channel}: {self.channel_messages(channel)}")
        return self.channel_messages(channel)

    def wait_event(self, name, count=1, timeout=DEFAULT_TIMEOUT):
        """Waits for `count` events of that name; returns their payloads."""
        def found():
            return [p for n, p in self.events if n == name]
        if not self._wait(lambda: len(found()) >= count, timeout):
            raise TimeoutError(f"no event {name}: {self.events}")
        with self._lock:
            return found()

    def wait_opened(self, count=1, timeout=DEFAULT_TIMEOUT):
        if not self._wait(lambda: len(self.opened) >= count, timeout):
            raise TimeoutError(f"opened: {self.opened}")
        return list(self.opened)

    # -- life ---------------------------------------------------------------------
    def close(self, timeout=10):
        """Closes standard input and waits for the process; kills it (by its own
        handle) when it does not end. Returns the exit code."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for reader in self._readers:
            reader.join(timeout=5)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except OSError:
                pass
        if self._own_home:
            shutil.rmtree(self.home, ignore_errors=True)
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        self.close()
        # A sanitizer build checks for leaks as the harness ends.
        if exc_type is None and "LeakSanitizer" in self.stderr:
            raise AssertionError("the harness leaked memory:\n" + self.stderr)

    # -- internals ----------------------------------------------------------------
    def _wait(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self._lock:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(min(left, 0.2))
            return True

    def _read_stdout(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if not line:
                continue
            try:
                msg = json.loads(line)
            except ValueError:
                msg = None
            with self._lock:
                if not isinstance(msg, dict):
                    self.other_lines.append(line)
                elif "channel" in msg and "index" in msg:
                    self._channels.setdefault(msg["channel"], {})[msg["index"]] = msg["message"]
                elif "channel" in msg and "end" in msg:
                    self._channel_ends[msg["channel"]] = msg["end"]
                elif "event" in msg:
                    self.events.append((msg["event"], msg.get("payload")))
                elif "opened" in msg:
                    self.opened.append(msg["opened"])
                elif "picker" in msg:
                    self.pickers.append(msg["picker"])
                elif "ready" in msg:
                    self.ready = True
                elif "id" in msg:
                    msg["_line"] = line
                    self._answers[json.dumps(msg["id"])] = msg
                else:
                    self.other_lines.append(line)
                self._lock.notify_all()
        with self._lock:
            self._lock.notify_all()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            self._stderr.append(raw.decode("utf-8", "replace"))
