"""The connectivity monitor, the connection log and net-status, through the harness."""
import time
import unittest

from gateway_rig import Answer, GatewayCase


class Monitor(GatewayCase):
    def log(self, h):
        return self.rows(h, "SELECT state, detail FROM connection_log ORDER BY id")

    def test_first_probe_always_reports(self):
        h = self.harness()
        status = h.call("app_status")
        self.assertTrue(status["online"])
        self.assertGreater(status["checked_at"], 0)
        self.assertEqual(self.log(h), [("online", "")])
        self.assertEqual(h.wait_event("net-status"), [{"online": True, "checked_at": status["checked_at"]}])
        probe = self.fx.wait_for(lambda r: r.method == "HEAD")
        self.assertEqual((probe.host, probe.target, probe.body), ("orvela.pl", "/", b""))
        self.assertEqual(probe.header("user-agent"), "orvela-desktop/0.2.1")
        self.assertIsNone(probe.header("origin"))

    def test_probe_results(self):
        site = self.fx.names["site"]
        cases = [
            ({site: self.fx.closed_port}, None, False, "HEAD orvela.pl: brak połączenia"),
            ({}, Answer(503), True, ""),
            ({}, Answer(404), True, ""),
            ({}, Answer(abrupt=True), False, "HEAD orvela.pl: błąd sieci"),
            ({site: self.fx.silent_port}, None, False, "HEAD orvela.pl: brak odpowiedzi w 5 s"),
        ]
        for overrides, answer, online, detail in cases:
            with self.subTest(detail=detail, answer=answer):
                self.fx.reset()
                if answer:
                    self.fx.route("/", answer, host=site)
                h = self.harness(overrides, wait_online=False)
                self.assertEqual(h.wait_event("net-status", timeout=10)[0]["online"], online)
                self.assertEqual(self.log(h), [("online" if online else "offline", detail)])
                h.close()

    def test_recheck_during_a_probe_gives_one_more_probe(self):
        h = self.harness()
        self.assertEqual(self.probes(), 1)
        self.fx.site_mode = "hold"
        h.call("net_recheck")
        self.fx.wait_for(lambda r: r.method == "HEAD" and self.probes() == 2)
        for _ in range(10):
            self.assertIsNone(h.call("net_recheck"))
        self.fx.site_mode = "up"
        self.fx.release("site")
        deadline = time.monotonic() + 5
        while self.probes() < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1.5)
        self.assertEqual(self.probes(), 3)
        self.assertEqual(self.log(h), [("online", "")])

    def test_two_failures_at_once_write_one_row_and_the_monitor_brings_it_back(self):
        api = self.fx.names["api"]
        h = self.harness({api: self.fx.closed_port}, signed_in=True)
        self.fx.site_mode = "hold"  # the woken monitor's probe waits until released
        started = [self.start_fetch(h, self.url("api", f"/x{i}")) for i in range(2)]
        for channel, rid in started:
            h.answer(rid)
            self.assertEqual(h.wait_channel_end(channel)[0]["status"], 503)
        self.assertEqual(self.log(h), [("online", ""), ("offline", f"zapytanie do {api}: brak połączenia")])
        self.assertEqual([e["online"] for e in h.wait_event("net-status", 2)], [True, False])
        self.assertFalse(h.call("app_status")["online"])
        self.fx.site_mode = "up"
        self.fx.release("site")
        self.assertTrue(h.wait_event("net-status", 3)[2]["online"])
        self.assertEqual(self.log(h)[-1], ("online", ""))

    def test_offline_then_back_online_through_net_recheck(self):
        h = self.harness()
        self.fx.site_down()
        h.call("net_recheck")
        self.assertFalse(h.wait_event("net-status", 2)[1]["online"])
        self.fx.site_up()
        h.call("net_recheck")
        events = h.wait_event("net-status", 3)
        self.assertTrue(events[2]["online"])
        self.assertEqual(h.call("app_status")["checked_at"], events[2]["checked_at"])
        self.assertEqual(self.log(h), [("online", ""), ("offline", "HEAD orvela.pl: brak połączenia"), ("online", "")])


if __name__ == "__main__":
    unittest.main()
