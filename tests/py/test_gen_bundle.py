"""The bundle generator (context/gen_bundle.py) on small sites made in a temporary
folder: page edits, hashes, left-out loop redirects, the build record, shared
streams and the path table."""
import base64
import hashlib
import json
import os
import re
import sys
import tempfile
import unittest
from pathlib import Path

import brotli

SOURCE = Path(os.environ.get("ORVELA_SOURCE_DIR", Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "context"))
import gen_bundle  # noqa: E402

PAGE_HEAD = '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>t</title>'


def sha(text: str) -> str:
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode()).digest()).decode() + "'"


class Site:
    """A site folder and the generator's output for it."""

    def __init__(self, files: dict):
        self.tmp = tempfile.TemporaryDirectory()
        root = Path(self.tmp.name)
        self.site = root / "site"
        for rel, content in files.items():
            path = self.site / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content if isinstance(content, bytes) else content.encode())
        self.out = root / "out"
        self.stage = root / "stage"

    def generate(self) -> int:
        return gen_bundle.main(["--site", str(self.site), "--context", str(SOURCE / "context"),
                                "--out-dir", str(self.out), "--name", "t", "--stage", str(self.stage),
                                "--source-label", "site"])

    def staged(self, rel: str) -> str:
        return (self.stage / rel).read_text(encoding="utf-8")

    def cleanup(self):
        self.tmp.cleanup()


class PageEditTest(unittest.TestCase):
    def process(self, text: str) -> gen_bundle.Page:
        return gen_bundle.process_page("/p.html", text)

    def test_nonce_placeholders_in_place(self):
        S = gen_bundle.STYLE_NONCE_PLACEHOLDER
        X = gen_bundle.SCRIPT_NONCE_PLACEHOLDER
        cases = [
            ("<style>a{}</style>", f'<style nonce="{S}">a{{}}</style>'),
            ("<STYLE media=print>a{}</STYLE>", f'<STYLE media=print nonce="{S}">a{{}}</STYLE>'),
            ("<style nonce='old' id=x>", f'<style nonce="{S}" id=x>'),
            ('<style data-nonce="k" nonce=old>', f'<style data-nonce="k" nonce="{S}">'),
            ("<style\nnonce = \"a b\"\n>", f'<style\nnonce="{S}"\n>'),
            ('<script src="https://cdn.x/a.js"></script>', f'<script src="https://cdn.x/a.js" nonce="{X}"></script>'),
            ("<script src=HTTPS://cdn.x/a.js></script>", f'<script src=HTTPS://cdn.x/a.js nonce="{X}"></script>'),
            ('<script src="http://cdn.x/a.js" async />', f'<script src="http://cdn.x/a.js" async / nonce="{X}">'),
            ('<script src="/a.js"></script>', '<script src="/a.js"></script>'),
            ('<script src="//cdn.x/a.js"></script>', '<script src="//cdn.x/a.js"></script>'),
            ('<script data-src="https://x">1</script>', '<script data-src="https://x">1</script>'),
            ("<!-- <style>x</style> --><p title='<style>'>", "<!-- <style>x</style> --><p title='<style>'>"),
            ("<script>var s = '<style>';</script>", "<script>var s = '<style>';</script>"),
            ("<title>a <style> b</title><textarea><script src=https://x></script></textarea><style>",
             f'<title>a <style> b</title><textarea><script src=https://x></script></textarea><style nonce="{S}">'),
            ("<p>\r\n\tą\r\n<style\r\n>x</style>", f'<p>\r\n\tą\r\n<style\r\n nonce="{S}">x</style>'),
        ]
        for source, expected in cases:
            with self.subTest(source=source):
                self.assertEqual(self.process(source).text, expected)

    def test_inline_scripts_in_document_order(self):
        page = self.process(
            PAGE_HEAD + "<script>location.replace('/a/')</script>"
            "<script type=\"application/ld+json\">\n{\"a\": \"żółw\"}\n</script>"
            "<script></script><script src=\"/x.js\"></script><!-- <script>no</script> -->"
            "<script> </script></head></html>")
        self.assertEqual(page.inline_scripts, ["location.replace('/a/')", '\n{"a": "żółw"}\n', " "])

    def test_script_text_is_hashed_as_the_browser_reads_it(self):
        self.assertEqual(gen_bundle.script_text("a\r\nb\rc\nd\0"), "a\nb\nc\nd\ufffd")

    def test_desktop_tags_after_the_charset_declaration(self):
        cases = [
            ('<html><head><title>x</title><meta charset="utf-8"></head>', '<meta charset="utf-8">'),
            ('<head><meta http-equiv="content-type" content="text/html; charset=utf-8">', 'charset=utf-8">'),
            ("<html><head lang=pl><title>x</title></head>", "<head lang=pl>"),  # no declaration: after head
        ]
        for source, anchor in cases:
            with self.subTest(source=source):
                page = self.process(source)
                self.assertTrue(page.has_head)
                self.assertIn(anchor + gen_bundle.DESKTOP_TAGS, page.text)
                self.assertEqual(page.text.count("/__desktop/bridge.js"), 1)
        fragment = self.process("<header><a href=/>x</a></header>")
        self.assertFalse(fragment.has_head)
        self.assertEqual(fragment.text, "<header><a href=/>x</a></header>")

    def test_page_that_already_links_the_bridge_is_refused(self):
        with self.assertRaisesRegex(gen_bundle.BundleError, "bridge.js"):
            self.process(PAGE_HEAD + '<script src="/__desktop/bridge.js"></script></head>')


class SiteTest(unittest.TestCase):
    def setUp(self):
        self.sites = []

    def tearDown(self):
        for s in self.sites:
            s.cleanup()

    def site(self, files) -> Site:
        s = Site(files)
        self.sites.append(s)
        return s

    def test_whole_site(self):
        s = self.site({
            "index.html": PAGE_HEAD + "</head><body>home</body></html>",
            "konto.html": PAGE_HEAD + '<script>location.replace("/konto/")</script></head></html>',
            "konto/index.html": PAGE_HEAD + "</head>konto</html>",
            "privacy.html": PAGE_HEAD + '<meta http-equiv="refresh" content="0; url=privacy/"></head></html>',
            "privacy/index.html": PAGE_HEAD + "</head>privacy</html>",
            "start.html": PAGE_HEAD + '<script>\r\nlocation.href = "/start/index.html"\r\n</script></head></html>',
            "start/index.html": PAGE_HEAD + "</head>start</html>",
            "away.html": PAGE_HEAD + '<script>location.replace("/away/")</script></head></html>',
            "_partials/header.html": "<header>x</header>",
            "a.js": "const D = /*@deployment*/{};\n",
            "b.js": "export const b = 1; // /*@deployment*/ alone stays\n",
            "same-1.txt": "twin\n",
            "deep/same-2.txt": "twin\n",
        })
        self.assertEqual(s.generate(), 0)
        record = json.loads(s.staged("__desktop/build.json"))
        self.assertEqual(record["pages"], 6)  # the two loop redirects are not counted
        self.assertEqual(record["fragments_without_head"], 1)
        self.assertEqual(sorted(record["removed_loop_redirects"]), ["konto.html", "privacy.html"])
        self.assertFalse(record["selftest"])
        self.assertRegex(record["source_commit"], r"^[0-9a-f]{8}$")
        self.assertRegex(record["built_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertFalse((s.stage / "konto.html").exists())
        self.assertTrue((s.stage / "start.html").exists())  # redirects to a file, not to itself
        self.assertTrue((s.stage / "away.html").exists())   # no away/index.html

        deployment = json.loads(re.search(r"const D = (\{.*\});", s.staged("a.js")).group(1))
        self.assertEqual(deployment["api_host"], "api.orvela.pl")
        self.assertNotIn("security_policy", deployment)
        self.assertIn("/*@deployment*/ alone", s.staged("b.js"))

        cpp = (s.out / "t_bundle.cpp").read_text()
        # Script hashes are of the files as served, sorted.
        expected = sorted([sha(s.staged("a.js")), sha(s.staged("b.js"))])
        hashes = re.findall(r"script_hashes\{\{(.*?)\}\};", cpp, re.S)[0]
        self.assertEqual(re.findall(r"'sha256-[^']+'", hashes), expected)
        inline = re.findall(r"inline_hashes\{\{(.*?)\}\};", cpp, re.S)[0]
        self.assertIn(sha('\nlocation.href = "/start/index.html"\n'), inline)
        self.assertNotIn(sha('location.replace("/konto/")'), inline)

        # Every stream decodes to the staged file; the twins share one stream.
        blob = (s.out / "t_bundle.bin").read_bytes()
        entries = re.findall(r'Entry\{"([^"]+)", std::span<const std::uint8_t>\(orvela_t_bundle_blob \+ (\d+), (\d+)\)',
                             cpp)
        self.assertEqual(len(entries), len([p for p in s.stage.rglob("*") if p.is_file()]))
        where = {}
        for key, offset, size in entries:
            data = brotli.decompress(blob[int(offset):int(offset) + int(size)])
            self.assertEqual(data, (s.stage / key[1:]).read_bytes(), key)
            where[key] = offset
        self.assertEqual(where["/same-1.txt"], where["/deep/same-2.txt"])
        self.assertEqual(len(set(where.values())), len(where) - 1)

    def test_build_record_in_the_site_is_refused(self):
        s = self.site({"__desktop/build.json": "{}"})
        self.assertEqual(s.generate(), 1)

    def test_page_that_is_not_utf8_is_refused(self):
        for bad in (b"\xff", b"\xc3(", b"\xed\xa0\x80", b"\xe2\x82"):
            with self.subTest(bad=bad):
                s = self.site({"index.html": PAGE_HEAD.encode() + b"</head>" + bad + b"</html>"})
                self.assertEqual(s.generate(), 1)
        self.assertEqual(self.site({"index.html": PAGE_HEAD + "</head>zażółć 😀</html>"}).generate(), 0)

    def test_output_is_stable(self):
        files = {f"p{i}.html": PAGE_HEAD + f"<style>.c{i}{{}}</style></head></html>" for i in range(30)}
        os.environ["SOURCE_DATE_EPOCH"] = "1700000000"
        try:
            a, b = self.site(files), self.site(files)
            self.assertEqual(a.generate(), 0)
            self.assertEqual(b.generate(), 0)
        finally:
            del os.environ["SOURCE_DATE_EPOCH"]
        self.assertEqual((a.out / "t_bundle.cpp").read_text(), (b.out / "t_bundle.cpp").read_text())
        self.assertEqual((a.out / "t_bundle.bin").read_bytes(), (b.out / "t_bundle.bin").read_bytes())


class DeploymentCheckTest(unittest.TestCase):
    """Service addresses must be ones the page bridge hands to the gateway."""

    def test_service_addresses_on_backend_hosts(self):
        gen_deployment = gen_bundle.gen_deployment
        settings = json.loads((SOURCE / "context" / "deployment.json").read_text(encoding="utf-8"))
        gen_deployment.check(settings)  # the shipped file passes
        refused = [
            "http://czat-api.execute-api.eu-central-1.amazonaws.com/prod",
            "https://czat-api.execute-api.eu-central-1.amazonaws.com:8443/prod",
            "https://czat.example.com/prod",
            "https://execute-api.eu-central-1.amazonaws.com/prod",  # the suffix alone is no host under it
            "https://Czat-Api.execute-api.eu-central-1.amazonaws.com/prod",
            "https://user@czat-api.execute-api.eu-central-1.amazonaws.com/prod",
        ]
        for address in refused:
            with self.subTest(address=address), self.assertRaises(SystemExit):
                gen_deployment.check({**settings, "czat_api_endpoint": address})


class PerfectHashTest(unittest.TestCase):
    def test_every_key_gets_its_own_slot(self):
        for n in (0, 1, 2, 7, 550, 2000):
            keys = [f"/folder{i % 13}/file-{i}.html".encode() for i in range(n)]
            seed, displacements, slots = gen_bundle.perfect_hash(keys)
            self.assertEqual(sorted(slots), list(range(n)))
            for k, slot in zip(keys, slots):
                bucket = gen_bundle.key_hash(seed, k) % len(displacements)
                self.assertEqual(gen_bundle.key_hash(displacements[bucket], k) % n, slot)


if __name__ == "__main__":
    unittest.main()
