"""Which proxied answers reach the cache table, and under which key."""
import unittest

from gateway_rig import Answer, GatewayCase


class Admission(GatewayCase):
    def cache(self, h):
        return self.rows(h, "SELECT url, status, content_type, length(body) FROM cache ORDER BY rowid")

    def test_admission(self):
        h = self.harness(signed_in=True)
        api, public = self.fx.names["api"], self.fx.names["public_host"]
        text = [("Content-Type", "text/plain")]
        cases = [
            # (host, path, method, answer, stored row or None)
            (api, "/200", "GET", Answer(200, headers=text, body=b"abc"), (200, "text/plain", 3)),
            (api, "/299", "get", Answer(299, body=b"x"), (299, None, 1)),
            (api, "/204", "GET", Answer(204), None),                     # an empty body is not stored
            (api, "/200-empty", "GET", Answer(200), None),
            (api, "/300", "GET", Answer(300, body=b"x"), None),
            (api, "/304", "GET", Answer(304), None),
            (api, "/404", "GET", Answer(404, body=b"x"), None),
            (api, "/post", "POST", Answer(200, body=b"x"), None),
            (api, "/head", "HEAD", Answer(200, body=b"x"), None),
            (public, "/public", "GET", Answer(200, body=b"x"), None),
            (api, "/limit", "GET", Answer(200, body=b"a" * 1_000_000), (200, None, 1_000_000)),
            (api, "/over", "GET", Answer(200, body=b"a" * 1_000_001), None),
            (api, "/pieces-over", "GET", Answer(200, pieces=[b"a" * 600_000, b"b" * 400_001]), None),
            (api, "/ct-utf", "GET", Answer(200, headers=[("Content-Type", "text/plain; x=ż".encode())], body=b"x"),
             (200, None, 1)),
            (api, "/ct-empty", "GET", Answer(200, headers=[("Content-Type", "")], body=b"x"), (200, "", 1)),
        ]
        expected = []
        for host, path, method, answer, row in cases:
            with self.subTest(path=path):
                self.fx.route(path, answer, host=host)
                s = self.fetch(h, f"https://{host}{path}", method=method)
                self.assertEqual(s.status, answer.status)
                self.assertEqual(s.types[-1], "end")
                if row:
                    expected.append((f"https://{host}{path}",) + row)
                self.assertEqual(self.cache(h), expected)
        # The body that passed the limit still reached the page whole.
        self.assertEqual(len(self.fetch(h, f"https://{api}/over").body), 1_000_001)

    def test_keys_leave_secrets_and_fragments_out(self):
        h = self.harness(signed_in=True)
        self.fx.route("/k", Answer(200, body=b"x"))
        base = f"https://{self.fx.names['api']}/k"
        cases = [
            ("?page=2&sort=a#top", "?page=2&sort=a"),
            ("?access_token=s3cr3t", ""),
            ("?X-Amz-Signature=abc&X-Amz-Credential=c", ""),
            ("?my%4Bey=1", ""),
            ("?x+auth=1", ""),
            ("?a=token", "?a=token"),
            ("?&&a=1", "?&&a=1"),
            ("?q=za%C5%BC%C3%B3%C5%82%C4%87", "?q=za%C5%BC%C3%B3%C5%82%C4%87"),
        ]
        for query, kept in cases:
            with self.subTest(query=query):
                self.fetch(h, base + query)
                self.assertEqual(self.rows(h, "SELECT url FROM cache ORDER BY fetched_at DESC, rowid DESC LIMIT 1"),
                                 [(base + kept,)])
        # A secret of the query never reaches the database files in any form
        # (in WAL mode fresh rows sit in the -wal file).
        files = [p.read_bytes() for p in (h.db_path, h.db_path.with_name(h.db_path.name + "-wal")) if p.exists()]
        self.assertTrue(any(b"page=2&sort=a" in data for data in files), "the kept keys are where we look")
        self.assertFalse(any(b"s3cr3t" in data for data in files))

    def test_table_keeps_its_newest_200_rows(self):
        h = self.harness(signed_in=True)
        self.fx.route("/n", Answer(200, body=b"x"))
        base = f"https://{self.fx.names['api']}/n?i="
        for i in range(201):
            self.fetch(h, base + str(i))
        rows = self.rows(h, "SELECT url FROM cache ORDER BY rowid")
        self.assertEqual(len(rows), 200)
        self.assertNotIn((base + "0",), rows)
        self.assertIn((base + "200",), rows)
        self.assertEqual(h.call("app_status")["cache_entries"], 200)


if __name__ == "__main__":
    unittest.main()
