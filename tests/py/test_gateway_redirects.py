"""Redirects are followed by the gateway itself, each hop through the gate."""
import unittest

from gateway_rig import Answer, GatewayCase


def moved(status, location):
    return Answer(status, headers=[("Location", location)], body=b"moved")


class Redirects(GatewayCase):
    def test_hops_between_allowed_hosts(self):
        h = self.harness(signed_in=True)
        api, lam = self.fx.names["api"], self.fx.names["login_suffix_2"]
        self.fx.route("/a", moved(302, "/b"), host=api)                        # same host, relative
        self.fx.route("/b", moved(301, f"https://{lam}/c"), host=api)          # other allowed host
        self.fx.route("/c", lambda r: Answer(200, headers=[("Content-Type", "text/plain")], body=b"end"), host=lam)
        s = self.fetch(h, f"https://{api}/a", headers=[("Authorization", "Bearer t"), ("X-Keep", "1")])
        self.assertEqual((s.status, s.body, s.types), (200, b"end", ["head", "chunk", "end"]))
        hops = self.backend_requests()
        self.assertEqual([(r.host, r.path) for r in hops], [(api, "/a"), (api, "/b"), (lam, "/c")])
        self.assertEqual([r.header("authorization") for r in hops], ["Bearer t", "Bearer t", None])
        self.assertEqual([r.header("x-keep") for r in hops], ["1", "1", "1"])
        # The answer is cached under the URL it finally came from.
        self.assertEqual(self.rows(h, "SELECT url FROM cache"), [(f"https://{lam}/c",)])

    def test_method_and_body_rules(self):
        h = self.harness()
        host = self.fx.names["public_host"]
        self.fx.route("/end", lambda r: Answer(200, body=r.method.encode() + b":" + r.body))
        cases = [(301, "POST", b"GET:"), (302, "POST", b"GET:"), (303, "PUT", b"GET:"), (302, "PUT", b"PUT:data"),
                 (307, "POST", b"POST:data"), (308, "PATCH", b"PATCH:data")]
        for status, method, body in cases:
            with self.subTest(status=status, method=method):
                self.fx.clear_requests()
                self.fx.route(f"/r{status}", moved(status, "/end"))
                s = self.fetch(h, f"https://{host}/r{status}", method=method, body=b"data",
                               headers=[("Content-Type", "text/plain")])
                self.assertEqual((s.status, s.body), (200, body))
                final = self.fx.seen(lambda r: r.path == "/end")[0]
                self.assertEqual(final.header("content-type") is not None, body.endswith(b"data"))

    def test_hops_the_gate_refuses(self):
        h = self.harness(signed_in=False)
        public, api = self.fx.names["public_host"], self.fx.names["api"]
        cases = [
            ("/to-outside", "https://outside.example/x", 403, "host spoza listy: outside.example"),
            ("/to-http", f"http://{api}/x", 403, f"host spoza listy: {api}"),
            ("/to-user", f"https://u:p@{public}/x", 403, f"host spoza listy: {public}"),
            ("/to-port", f"https://{public}:8443/x", 403, f"host spoza listy: {public}"),
            ("/to-backslash", "/\\outside.example/x", 403, "host spoza listy: outside.example"),
            ("/to-api", f"https://{api}/x", 401, None),   # needs a sign-in this user lacks
        ]
        details = []
        for path, location, status, detail in cases:
            with self.subTest(location=location):
                self.fx.route(path, moved(302, location), host=public)
                s = self.fetch(h, f"https://{public}{path}")
                self.assertEqual((s.status, s.types), (status, ["head", "chunk", "end"]))
                if detail:
                    details.append(("odmowa", detail))
        self.assertEqual(self.rows(h, "SELECT state, detail FROM connection_log WHERE state = 'odmowa'"), details)
        self.assertEqual({r.host for r in self.backend_requests()}, {public})

    def test_locations_are_read_as_a_browser_reads_them(self):
        h = self.harness()
        host = self.fx.names["public_host"]
        # "https:" without "//" is a path on the same host, like any relative reference.
        self.fx.route("/cognito-idp.eu-central-1.amazonaws.com/", Answer(200, body=b"top"))
        self.fx.route("/v1/cognito-idp.eu-central-1.amazonaws.com/", Answer(200, body=b"below v1"))
        self.fx.route("/end", Answer(200, body=b"end"))
        cases = [("/scheme-only", "https:cognito-idp.eu-central-1.amazonaws.com/", b"top"),
                 ("/v1/scheme-only", "https:cognito-idp.eu-central-1.amazonaws.com/", b"below v1"),
                 ("/tab", "/e\tn\td", b"end")]
        for path, location, body in cases:
            with self.subTest(location=location):
                self.fx.clear_requests()
                self.fx.route(path, moved(302, location))
                s = self.fetch(h, f"https://{host}{path}")
                self.assertEqual((s.status, s.body), (200, body))
                self.assertEqual({r.host for r in self.backend_requests()}, {host})

    def test_at_most_ten_redirects_in_a_row(self):
        h = self.harness()
        host = self.fx.names["public_host"]
        for chain, hops in (("ten", 10), ("eleven", 11)):
            for i in range(hops):
                self.fx.route(f"/{chain}/{i}", moved(307, f"/{chain}/{i + 1}"))
            self.fx.route(f"/{chain}/{hops}", Answer(200, body=chain.encode()))
        self.assertEqual(self.fetch(h, f"https://{host}/ten/0").body, b"ten")
        s = self.fetch(h, f"https://{host}/eleven/0")
        self.assertEqual((s.status, s.json_body()["error"]), (502, "blad_polaczenia"))
        self.assertEqual(self.fx.count(lambda r: r.path.startswith("/eleven/")), 11)

    def test_redirect_without_location_is_the_answer(self):
        h = self.harness()
        self.fx.route("/nowhere", Answer(302, body=b"stay"))
        s = self.fetch(h, self.url("public_host", "/nowhere"))
        self.assertEqual((s.status, s.head["status_text"], s.body), (302, "Found", b"stay"))


if __name__ == "__main__":
    unittest.main()
