"""aws_fetch's arguments, the host gate and its refusals, through the harness."""
import base64
import json
import unittest

from gateway_rig import Answer, GatewayCase, login_token

REFUSALS = {
    400: ("zly_adres", "Niepoprawny adres zapytania."),
    401: ("zaloguj_sie", "Zaloguj się, żeby połączyć się z orvelą."),
    403: ("adres_zablokowany", "Aplikacja łączy się tylko z serwerami orveli."),
    502: ("blad_polaczenia", "Nie udało się połączyć z serwerem orveli."),
    503: ("brak_internetu", "Brak dostępu do internetu."),
}


class GateCase(GatewayCase):
    def assertRefusal(self, stream, status):
        self.assertEqual(stream.answer, dict(stream.answer, ok=True, value=None))
        self.assertEqual(stream.types, ["head", "chunk", "end"])
        self.assertEqual(stream.head, {"type": "head", "status": status, "status_text": "",
                                       "headers": [["content-type", "application/json; charset=utf-8"]]})
        code, message = REFUSALS[status]
        self.assertEqual(stream.body, json.dumps({"error": code, "message": message}, ensure_ascii=False,
                                                 separators=(",", ":")).encode())

    def odmowa_rows(self, h):
        return self.rows(h, "SELECT state, detail FROM connection_log WHERE state = 'odmowa' ORDER BY id")


class Refusals(GateCase):
    def test_refusals_while_online_and_signed_out(self):
        h = self.harness()
        cases = [
            ("not a url", 400, None),
            ("/relative/path", 400, None),
            ("http://api.orvela.pl/v1", 403, "host spoza listy: api.orvela.pl"),
            ("https://user@api.orvela.pl/", 403, "host spoza listy: api.orvela.pl"),
            ("https://:pw@api.orvela.pl/", 403, "host spoza listy: api.orvela.pl"),
            ("https://api.orvela.pl:8443/", 403, "host spoza listy: api.orvela.pl"),
            ("https://execute-api.eu-central-1.amazonaws.com/", 403,
             "host spoza listy: execute-api.eu-central-1.amazonaws.com"),
            ("https://EVIL.example/x", 403, "host spoza listy: evil.example"),
            ("data:text/plain,x", 403, "host spoza listy: ?"),
            ("https://API.ORVELA.PL:443/v1", 401, None),
            (self.url("login_suffix", "/prod/x"), 401, None),
            (self.url("login_suffix_2", "/"), 401, None),
        ]
        details = []
        for url, status, detail in cases:
            with self.subTest(url=url):
                self.assertRefusal(self.fetch(h, url), status)
                if detail:
                    details.append(("odmowa", detail))
        self.assertEqual(self.odmowa_rows(h), details)
        self.assertEqual(len(self.backend_requests()), 0, "no refused request may reach a server")

    def test_precedence_blocked_then_offline_then_sign_in_then_method_and_body(self):
        # The site is unreachable, so the first probe turns the application offline.
        h = self.harness({self.fx.names["site"]: self.fx.closed_port}, wait_online=False)
        self.assertFalse(h.wait_event("net-status")[0]["online"])
        cases = [
            ("https://evil.example/", "GET", None, 403),
            ("https://evil.example/", "BAD METHOD", "@@", 403),
            ("nope", "BAD METHOD", "@@", 400),
            (self.url("api", "/x"), "GET", None, 503),       # offline wins over the missing sign-in
            (self.url("public_host", "/x"), "BAD METHOD", "@@", 503),
        ]
        for url, method, body, status in cases:
            with self.subTest(url=url, method=method):
                req = {"url": url, "method": method, "headers": [], "body_b64": body}
                self.assertRefusal(self.fetch(h, url, req=req), status)
        self.assertEqual(len(self.odmowa_rows(h)), 2)
        self.assertEqual(len(self.backend_requests()), 0)

    def test_sign_in_comes_before_method_and_body_checks(self):
        h = self.harness()
        req = {"url": self.url("api", "/x"), "method": "G T", "headers": [], "body_b64": "x"}
        self.assertRefusal(self.fetch(h, None, req=req), 401)

    def test_expired_and_current_sign_in(self):
        h = self.harness()
        self.fx.route("/me", Answer(200, body=b"{}"))
        h.call("session_update", {"token": login_token(exp_offset=-1)})
        self.assertRefusal(self.fetch(h, self.url("api", "/me")), 401)
        h.call("session_update", {"token": login_token()})
        self.assertEqual(self.fetch(h, self.url("api", "/me")).status, 200)
        h.call("session_update", {"token": None})
        self.assertRefusal(self.fetch(h, self.url("api", "/me")), 401)


class CommandErrors(GateCase):
    def test_bad_method_or_body_of_an_admitted_request(self):
        h = self.harness()
        url = self.url("public_host", "/x")
        cases = [
            ("", None, "zła metoda"),
            ("GE T", None, "zła metoda"),
            ("GET\r\nX: 1", None, "zła metoda"),
            ("POST", "eA", "zła treść zapytania"),        # padding missing
            ("POST", "eA==\n", "zła treść zapytania"),    # a line break
            ("POST", "eB==", "zła treść zapytania"),      # bits after the data
            ("POST", "e-A=", "zła treść zapytania"),      # URL-safe letters
        ]
        for method, body, error in cases:
            with self.subTest(method=method, body=body):
                channel, rid = self.start_fetch(h, None, req={"url": url, "method": method, "headers": [],
                                                              "body_b64": body})
                answer = h.answer(rid)
                self.assertEqual((answer["ok"], answer.get("error")), (False, error))
                self.assertEqual(h.wait_channel_end(channel), [])
        self.assertEqual(len(self.backend_requests()), 0)

    def test_argument_errors(self):
        h = self.harness()
        good = {"url": self.url("public_host"), "method": "GET", "headers": []}
        prefix = "invalid args `req` for command `aws_fetch`: "
        cases = [
            ({"streamId": 1, "onEvent": "__CHANNEL__:1"},
             prefix + "command aws_fetch missing required key req"),
            ({"req": "x", "streamId": 1, "onEvent": "__CHANNEL__:1"},
             prefix + 'invalid type: string "x", expected struct AwsRequest'),
            ({"req": {"url": "u", "headers": []}, "streamId": 1, "onEvent": "__CHANNEL__:1"},
             prefix + "missing field `method`"),
            ({"req": ["u", "GET", []], "streamId": 1, "onEvent": "__CHANNEL__:1"},
             prefix + "invalid length 3, expected struct AwsRequest with 4 elements"),
            ({"req": dict(good, headers=[["a"]]), "streamId": 1, "onEvent": "__CHANNEL__:1"},
             prefix + "invalid length 1, expected a tuple of size 2"),
            ({"req": good, "onEvent": "__CHANNEL__:1"},
             "invalid args `streamId` for command `aws_fetch`: command aws_fetch missing required key streamId"),
            ({"req": good, "streamId": -1, "onEvent": "__CHANNEL__:1"},
             "invalid args `streamId` for command `aws_fetch`: invalid value: integer `-1`, expected u32"),
            ({"req": good, "streamId": 1, "onEvent": 5},
             "invalid args `onEvent` for command `aws_fetch`: invalid type: integer `5`, expected a string"),
            ({"req": good, "streamId": 1, "onEvent": "channel 1"},
             "invalid channel value `channel 1`, expected a string in the `__CHANNEL__:ID` format"),
        ]
        for args, error in cases:
            with self.subTest(error=error):
                answer = h.cmd("aws_fetch", args)
                self.assertEqual((answer["ok"], answer.get("error")), (False, error))
        self.assertEqual(len(self.backend_requests()), 0)


if __name__ == "__main__":
    unittest.main()
