"""session_update and app_status through the harness, with the session row and
the cache read and written from outside."""
import base64
import json
import socket
import sqlite3
import threading
import time
import unittest
from contextlib import closing

from harness import DEFAULT_TIMEOUT, Harness, make_home


def token(payload):
    text = payload if isinstance(payload, str) else json.dumps(payload, ensure_ascii=False)
    body = base64.urlsafe_b64encode(text.encode("utf-8")).decode().rstrip("=")
    return "eyJhbGciOiJub25lIn0." + body + ".podpis"


FUTURE = 4102444800  # 2100-01-01
PAST = 946684800     # 2000-01-01


class HeldProbe:
    """A loopback listener that takes every connection of the harness and never
    answers, so the connectivity monitor's first probe stays in flight (until its
    5-second limit) while a test looks at the state before it."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.entry = f"::127.0.0.1:{self.listener.getsockname()[1]}"  # every host and port
        self.accepted = threading.Event()
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.conns.append(conn)
            self.accepted.set()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.listener.close()
        for conn in self.conns:
            conn.close()


class SessionUpdate(unittest.TestCase):
    def setUp(self):
        self.h = Harness()
        self.addCleanup(self.h.close)

    def row(self):
        with closing(sqlite3.connect(self.h.db_path)) as db:
            return db.execute("SELECT id, email, expires_at, last_login, updated_at FROM session").fetchall()

    def write(self, sql, *args):
        with closing(sqlite3.connect(self.h.db_path)) as db:
            db.execute(sql, args)
            db.commit()

    def test_answers_and_rows(self):
        cases = [
            # label, args, answer, (email, expires_at) stored
            ("valid", {"token": token({"exp": FUTURE, "email": "ala@orvela.pl"})},
             '{"logged_in":true,"email":"ala@orvela.pl"}', ("ala@orvela.pl", FUTURE)),
            ("expired", {"token": token({"exp": PAST, "email": "ala@orvela.pl"})},
             '{"logged_in":false,"email":null}', (None, None)),
            ("missing key", {}, '{"logged_in":false,"email":null}', (None, None)),
            ("null", {"token": None}, '{"logged_in":false,"email":null}', (None, None)),
            ("malformed", {"token": "not-a-token"}, '{"logged_in":false,"email":null}', (None, None)),
            ("exp as text", {"token": token({"exp": str(FUTURE), "email": "a@b"})},
             '{"logged_in":false,"email":null}', (None, None)),
            ("exp out of range", {"token": token('{"exp":9223372036854775808,"email":"a@b"}')},
             '{"logged_in":false,"email":null}', (None, None)),
            ("email not a string", {"token": token({"exp": FUTURE, "email": 7})},
             '{"logged_in":true,"email":null}', (None, FUTURE)),
            ("empty email is kept, not NULL", {"token": token({"exp": FUTURE, "email": ""})},
             '{"logged_in":true,"email":""}', ("", FUTURE)),
            ("escaping and raw UTF-8", {"token": token({"exp": FUTURE, "email": 'ż"\\\u0001\u007f'})},
             '{"logged_in":true,"email":"ż\\"\\\\\\u0001\u007f"}', ('ż"\\\u0001\u007f', FUTURE)),
        ]
        for label, args, answer, stored in cases:
            with self.subTest(label):
                before = int(time.time())
                got = self.h.cmd("session_update", args)
                after = int(time.time())
                self.assertTrue(got["ok"], got)
                self.assertEqual(Harness.raw_value(got), answer)
                [(row_id, email, expires_at, _, updated_at)] = self.row()
                self.assertEqual((row_id, email, expires_at), (1,) + stored)
                self.assertTrue(before <= updated_at <= after)
                status = json.loads(Harness.raw_value(self.h.cmd("app_status")))
                self.assertEqual((status["logged_in"], status["email"]), (stored[1] is not None, stored[0]))

    def test_wrong_type_is_an_argument_error(self):
        got = self.h.cmd("session_update", {"token": 5})
        self.assertEqual(got["error"],
                         "invalid args `token` for command `session_update`: invalid type: integer `5`, expected a string")
        self.assertEqual(self.row(), [])

    def test_last_login_moves_only_on_a_fresh_sign_in(self):
        valid = {"token": token({"exp": FUTURE, "email": "a@b"})}
        self.h.call("session_update", valid)
        [(_, _, _, last_login, updated_at)] = self.row()
        self.assertEqual(last_login, updated_at)

        # Still signed in: last_login stays (marked from outside to see it stay).
        self.write("UPDATE session SET last_login = 5")
        self.h.call("session_update", valid)
        self.assertEqual(self.row()[0][3], 5)

        # Signing out keeps it too.
        self.h.call("session_update", {"token": None})
        self.assertEqual(self.row()[0][1:4], (None, None, 5))

        # The next sign-in finds no valid stored expiry: last_login = now.
        self.h.call("session_update", valid)
        [(_, _, _, last_login, updated_at)] = self.row()
        self.assertEqual(last_login, updated_at)

        # A stored expiry that has passed counts as not valid either.
        self.write("UPDATE session SET expires_at = ?, last_login = 5", PAST)
        self.h.call("session_update", valid)
        self.assertNotEqual(self.row()[0][3], 5)

    def test_a_failed_read_writes_nothing_but_still_answers(self):
        self.h.call("session_update", {"token": None})
        self.write("UPDATE session SET expires_at = 'abc', updated_at = 1")
        got = self.h.call("session_update", {"token": token({"exp": FUTURE, "email": "a@b"})})
        self.assertEqual(got, {"logged_in": True, "email": "a@b"})
        self.assertEqual(self.row()[0][2:], ("abc", None, 1))
        self.assertTrue(self.h.call("app_status")["logged_in"])


class AppStatus(unittest.TestCase):
    def test_fresh_start_ignores_the_stored_session(self):
        home = make_home()
        with Harness(home=home) as h:
            h.call("session_update", {"token": token({"exp": FUTURE, "email": "a@b"})})
        with HeldProbe() as probe, Harness(home=home, connect_to=[probe.entry]) as h:
            # The monitor's first probe is under way and cannot end for 5 s: until
            # it does, the state is the one the setup hook made.
            self.assertTrue(probe.accepted.wait(DEFAULT_TIMEOUT))
            self.assertEqual(
                Harness.raw_value(h.cmd("app_status")),
                '{"online":true,"checked_at":0,"logged_in":false,"email":null,"cache_entries":0,"last_fetch":null}')

    def test_cache_figures_come_from_the_table(self):
        with Harness() as h:
            with closing(sqlite3.connect(h.db_path)) as db:
                db.executemany("INSERT INTO cache(url, status, content_type, body, fetched_at) VALUES(?,?,?,?,?)",
                               [("a", 200, None, b"", 100), ("b", 200, "x", b"1", 300), ("c", 200, None, b"", 200)])
                db.commit()
            status = h.call("app_status")
            self.assertEqual((status["cache_entries"], status["last_fetch"]), (3, 300))
            h.call("session_update", {"token": token({"exp": PAST, "email": "a@b"})})
            status = h.call("app_status")
            self.assertEqual((status["logged_in"], status["email"]), (False, None))


if __name__ == "__main__":
    unittest.main()
