"""The proxied request and its stream, through the harness and the fixture."""
import base64
import time
import unittest

from gateway_rig import Answer, GatewayCase


class Forwarding(GatewayCase):
    def test_request_as_the_server_sees_it(self):
        h = self.harness(signed_in=True)
        self.fx.route("/v1/items", Answer(201, body=b"{}"))
        page_headers = [
            ("Authorization", "Bearer abc"), ("X-Dup", "1"), ("Cookie", "s=1"), ("ORIGIN", "https://x"),
            ("Referer", "https://x/"), ("Host", "evil"), ("Content-Length", "999"), ("Connection", "close"),
            ("Accept-Encoding", "gzip"), ("Transfer-Encoding", "chunked"), ("X-Dup", "2"),
            ("Content-Type", "application/json"), ("X-Empty", ""), ("X-Utf", "zażółć"),
        ]
        s = self.fetch(h, self.url("api", "/v1/items?a=1&b"), method="post", headers=page_headers,
                       body=b'{"k":"v"}')
        self.assertEqual(s.types, ["head", "chunk", "end"])
        self.assertEqual((s.status, s.head["status_text"]), (201, "Created"))
        seen = self.fx.wait_for(lambda r: r.path == "/v1/items")
        self.assertEqual((seen.method, seen.host, seen.target, seen.body),
                         ("POST", "api.orvela.pl", "/v1/items?a=1&b", b'{"k":"v"}'))
        names = [n.lower() for n, _ in seen.headers]
        for dropped in ("cookie", "accept-encoding", "transfer-encoding", "connection"):
            self.assertNotIn(dropped, names)
        self.assertEqual(seen.header_values("origin"), ["https://orvela.pl"])
        self.assertEqual(seen.header_values("referer"), ["https://orvela.pl/"])
        self.assertEqual(seen.header_values("host"), ["api.orvela.pl"])
        self.assertEqual(seen.header_values("content-length"), ["9"])
        self.assertEqual(seen.header_values("user-agent"), ["orvela-desktop/0.2.1"])
        # The page's own headers in its order, duplicates kept, names as written.
        own = [(n, v) for n, v in seen.headers if n.lower() in
               ("authorization", "x-dup", "content-type", "x-empty", "x-utf", "origin", "referer")]
        self.assertEqual(own, [("origin", "https://orvela.pl"), ("referer", "https://orvela.pl/"),
                               ("Authorization", "Bearer abc"), ("X-Dup", "1"), ("X-Dup", "2"),
                               ("Content-Type", "application/json"), ("X-Empty", ""), ("X-Utf", "zażółć")])

    def test_methods_and_bodies(self):
        h = self.harness()
        self.fx.route("/m", lambda r: Answer(200, body=r.method.encode() + b":" + r.body))
        cases = [("get", None, b"GET:"), ("HEAD", None, b""), ("PUT", b"", b"PUT:"), ("DELETE", None, b"DELETE:"),
                 ("CUSTOM-VERB", b"x", b"CUSTOM-VERB:x"), ("POST", bytes(range(256)), b"POST:" + bytes(range(256)))]
        for method, body, expected in cases:
            with self.subTest(method=method):
                s = self.fetch(h, self.url("public_host", "/m"), method=method, body=body)
                self.assertEqual((s.status, s.body), (200, expected))
        # An empty body goes out as an empty body, with no made-up form type.
        put = self.fx.seen(lambda r: r.method == "PUT")[0]
        self.assertEqual((put.header("content-length"), put.header("content-type")), ("0", None))

    def test_header_that_would_split_the_request_is_refused_unsent(self):
        h = self.harness()
        for name, value in [("X-A", "1\r\nX-Injected: 2"), ("X-A", "1\n2"), ("X-A", "a\x00b"), ("Bad Name", "1"),
                            ("", "1"), ("X:A", "1")]:
            with self.subTest(name=name, value=value):
                s = self.fetch(h, self.url("public_host", "/h"), headers=[(name, value)])
                self.assertEqual(s.types, ["head", "chunk", "end"])
                self.assertEqual((s.status, s.json_body()["error"]), (502, "blad_polaczenia"))
        self.assertEqual(self.backend_requests(), [])
        self.assertTrue(h.call("app_status")["online"])


class ResponseHead(GatewayCase):
    def test_status_text_headers_and_order(self):
        h = self.harness()
        self.fx.route("/r", Answer(
            404, reason="Totally Custom", body=b"nope",
            headers=[("X-B", "1"), ("Content-Type", "text/plain"), ("x-a", "2"), ("X-B", "3"),
                     ("X-Utf", "zażółć".encode()), ("X-Ctl", b"a\x01b"), ("X-Quote", 'a"b\\c'), ("X-Empty", "")]))
        s = self.fetch(h, self.url("public_suffix", "/r"))
        self.assertEqual(s.head["status_text"], "Not Found")
        self.assertEqual(s.head["headers"], [["x-b", "1"], ["x-b", "3"], ["content-type", "text/plain"],
                                             ["x-a", "2"], ["x-quote", 'a"b\\c'], ["x-empty", ""],
                                             ["content-length", "4"]])
        s = self.fetch(h, self.url("public_suffix", "/none"))
        self.fx.route("/299", Answer(299, reason="Odd"))
        s = self.fetch(h, self.url("public_suffix", "/299"))
        self.assertEqual((s.status, s.head["status_text"], s.types), (299, "", ["head", "end"]))

    def test_head_through_a_proxy_tunnel_is_the_backends_own(self):
        # The proxy's answer to CONNECT is no part of the backend's response.
        h = self.harness(extra_env={"https_proxy": f"http://127.0.0.1:{self.fx.proxy_port}"})
        self.fx.route("/p", Answer(404, headers=[("X-B", "1")], body=b"nope"))
        s = self.fetch(h, self.url("public_host", "/p"))
        self.assertGreater(self.fx.tunnels, 0)
        self.assertEqual((s.status, s.head["headers"], s.body), (404, [["x-b", "1"], ["content-length", "4"]], b"nope"))


class Streaming(GatewayCase):
    def test_each_piece_is_one_chunk_sent_as_it_arrives(self):
        h = self.harness(signed_in=True)
        self.fx.route("/turn", Answer(200, headers=[("Content-Type", "application/x-ndjson")],
                                      pieces=[b'{"a":1}\n', b'{"b":2}\n', b'{"c":3}\n'], gate="turn"))
        channel, rid = self.start_fetch(h, self.url("login_suffix_2", "/turn"))
        self.assertEqual(h.wait_channel_count(channel, 1)[0]["type"], "head")
        for n in range(1, 4):
            self.fx.release("turn")
            got = h.wait_channel_count(channel, n + 1)
            self.assertEqual(base64.b64decode(got[n]["b64"]), [b'{"a":1}\n', b'{"b":2}\n', b'{"c":3}\n'][n - 1])
        self.assertEqual(h.answer(rid)["value"], None)
        self.assertEqual([m["type"] for m in h.wait_channel_end(channel)], ["head", "chunk", "chunk", "chunk", "end"])

    def test_cancel_stops_without_end_and_without_cache(self):
        h = self.harness(signed_in=True)
        self.fx.route("/held", Answer(200, pieces=[b"one", b"two"], gate="held"))
        channel, rid = self.start_fetch(h, self.url("api", "/held"), stream_id=41)
        h.wait_channel_count(channel, 1)
        h.call("aws_cancel", {"streamId": 41})
        self.fx.release("held", 2)
        self.assertEqual(h.answer(rid)["value"], None)
        self.assertEqual([m["type"] for m in h.wait_channel_end(channel)], ["head"])
        self.assertEqual(self.rows(h, "SELECT COUNT(*) FROM cache"), [(0,)])

    def test_cancel_while_waiting_for_the_head_frees_the_call_at_once(self):
        h = self.harness(signed_in=True)
        self.fx.route("/slow", Answer(200, body=b"late", hold="slow"))
        channel, rid = self.start_fetch(h, self.url("api", "/slow"), stream_id=42)
        self.fx.wait_for(lambda r: r.path == "/slow")
        h.call("aws_cancel", {"streamId": 42})
        # Answered while the backend still holds its answer: nothing waits for it.
        self.assertEqual(h.answer(rid)["value"], None)
        self.assertEqual(h.wait_channel_end(channel), [])
        self.fx.release("slow")
        self.assertEqual(self.rows(h, "SELECT COUNT(*) FROM cache"), [(0,)])

    def test_stale_cancel_does_not_cut_a_later_stream_with_the_same_number(self):
        h = self.harness()
        self.fx.route("/ok", Answer(200, body=b"fine"))
        h.call("aws_cancel", {"streamId": 7})  # for a stream that already ended
        s = self.fetch(h, self.url("public_host", "/ok"), stream_id=7)
        self.assertEqual(s.types, ["head", "chunk", "end"])

    def test_channel_that_fails_after_the_head(self):
        h = self.harness(signed_in=True)
        self.fx.route("/big", Answer(200, pieces=[b"a" * 10, b"b" * 10], gate="big"))
        channel, rid = self.start_fetch(h, self.url("api", "/big"))
        h.wait_channel_count(channel, 1)
        h.ctl("fail_channel", channel=channel)
        self.fx.release("big", 2)
        self.assertEqual(h.answer(rid)["value"], None)
        self.assertEqual([m["type"] for m in h.wait_channel_end(channel)], ["head"])
        self.assertEqual(self.rows(h, "SELECT COUNT(*) FROM cache"), [(0,)])

    def test_body_that_breaks_off_ends_with_an_error_and_is_not_cached(self):
        h = self.harness(signed_in=True)
        self.fx.route("/cut", Answer(200, body=b"partial", content_length=100, close=True))
        s = self.fetch(h, self.url("api", "/cut"))
        self.assertEqual(s.types[0], "head")
        self.assertEqual(s.messages[-1]["type"], "error")
        self.assertTrue(s.messages[-1]["message"])
        self.assertNotIn("end", s.types)
        self.assertEqual(self.rows(h, "SELECT COUNT(*) FROM cache"), [(0,)])
        self.assertTrue(h.call("app_status")["online"])

    def test_close_before_any_answer_is_a_502_and_keeps_the_state(self):
        h = self.harness()
        self.fx.route("/drop", Answer(abrupt=True))
        s = self.fetch(h, self.url("public_host", "/drop"))
        self.assertEqual((s.status, s.json_body()["error"]), (502, "blad_polaczenia"))
        self.assertTrue(h.call("app_status")["online"])


class NetworkFailures(GatewayCase):
    def test_tls_failure_is_502_and_leaves_the_state_alone(self):
        h = self.harness(signed_in=True)
        s = self.fetch(h, f"https://{self.fx.names['untrusted']}/x")
        self.assertEqual((s.status, s.json_body()["error"]), (502, "blad_polaczenia"))
        self.assertTrue(h.call("app_status")["online"])
        self.assertEqual(self.rows(h, "SELECT state FROM connection_log ORDER BY id"), [("online",)])

    def test_connect_failure_goes_offline_wakes_the_monitor_and_comes_back(self):
        api = self.fx.names["api"]
        h = self.harness({api: self.fx.closed_port}, signed_in=True)
        probes_before = self.probes()
        s = self.fetch(h, self.url("api", "/x"))
        self.assertEqual((s.status, s.json_body()["error"]), (503, "brak_internetu"))
        # Offline at once, then the woken monitor probes the (reachable) site
        # and brings the state back well before its 30-second wait is over.
        events = h.wait_event("net-status", 3, timeout=10)
        self.assertEqual([e["online"] for e in events], [True, False, True])
        self.assertGreater(self.probes(), probes_before)
        self.assertEqual(self.rows(h, "SELECT state, detail FROM connection_log ORDER BY id"),
                         [("online", ""), ("offline", f"zapytanie do {api}: brak połączenia"), ("online", "")])

    def test_offline_refuses_everything_until_a_recheck_finds_the_site(self):
        h = self.harness({self.fx.names["site"]: self.fx.closed_port}, wait_online=False)
        self.assertFalse(h.wait_event("net-status")[0]["online"])
        self.fx.route("/x", Answer(200, body=b"x"))
        s = self.fetch(h, self.url("public_host", "/x"))
        self.assertEqual((s.status, s.json_body()["error"]), (503, "brak_internetu"))
        self.assertEqual(self.backend_requests(), [])
        self.assertEqual(len(h.wait_event("net-status")), 1, "an offline refusal neither logs nor probes")


if __name__ == "__main__":
    unittest.main()
