"""Shared pieces of the gateway's harness tests: one loopback HTTPS fixture per
test class, harness processes wired to it, and aws_fetch calls read back as
(head, body, last message)."""
import base64
import itertools
import json
import sqlite3
import time
import unittest

from harness import Harness
from https_fixture import Answer, HttpsFixture  # noqa: F401  (re-exported for the tests)

_channels = itertools.count(1)


def login_token(exp_offset=3600, email="ala@example.com"):
    """A login token with the claims the core reads (the signature is not checked)."""
    def part(value):
        return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()
    claims = {"exp": int(time.time()) + exp_offset, "email": email}
    return part({"alg": "none"}) + "." + part(claims) + ".c2ln"


class Stream:
    """What one aws_fetch call produced."""

    def __init__(self, answer, messages):
        self.answer = answer
        self.messages = messages

    @property
    def types(self):
        return [m["type"] for m in self.messages]

    @property
    def head(self):
        return self.messages[0] if self.messages and self.messages[0]["type"] == "head" else None

    @property
    def status(self):
        return self.head["status"] if self.head else None

    @property
    def body(self):
        return b"".join(base64.b64decode(m["b64"]) for m in self.messages if m["type"] == "chunk")

    def json_body(self):
        return json.loads(self.body.decode("utf-8"))


class GatewayCase(unittest.TestCase):
    fx: HttpsFixture

    @classmethod
    def setUpClass(cls):
        cls.fx = HttpsFixture().start()

    @classmethod
    def tearDownClass(cls):
        cls.fx.stop()

    def setUp(self):
        self.fx.reset()
        self.fx.site_mode = "up"
        self.fx.site_up()

    def harness(self, overrides=None, signed_in=False, wait_online=True, extra_env=None):
        env = self.fx.env(overrides)
        env.update(extra_env or {})
        h = Harness(env=env)
        self.addCleanup(h.close)
        if wait_online:
            # The monitor's first cycle always reports; later ones only changes.
            self.assertTrue(h.wait_event("net-status")[0]["online"])
        if signed_in:
            self.assertTrue(h.call("session_update", {"token": login_token()})["logged_in"])
        return h

    def backend_requests(self):
        """Requests that reached the fixture, the monitor's probes left out."""
        return self.fx.seen(lambda r: r.host not in self.fx.site_hosts)

    def probes(self):
        return self.fx.count(lambda r: r.host in self.fx.site_hosts and r.method == "HEAD")

    def url(self, key, path="/"):
        return f"https://{self.fx.names[key]}{path}"

    def start_fetch(self, h, url, method="GET", headers=(), body=None, stream_id=None, req=None):
        channel = next(_channels)
        if req is None:
            req = {"url": url, "method": method, "headers": [list(p) for p in headers],
                   "body_b64": base64.b64encode(body).decode() if body is not None else None}
        args = {"req": req, "streamId": channel if stream_id is None else stream_id,
                "onEvent": f"__CHANNEL__:{channel}"}
        return channel, h.send({"cmd": "aws_fetch", "args": args})

    def fetch(self, h, url, method="GET", headers=(), body=None, timeout=15, **kw):
        channel, request_id = self.start_fetch(h, url, method, headers, body, **kw)
        answer = h.answer(request_id, timeout)
        messages = h.wait_channel_end(channel, timeout) if answer.get("ok") else h.channel_messages(channel)
        return Stream(answer, messages)

    @staticmethod
    def rows(h, sql, params=()):
        db = sqlite3.connect(f"file:{h.db_path}?mode=ro", uri=True)
        try:
            return db.execute(sql, params).fetchall()
        finally:
            db.close()
