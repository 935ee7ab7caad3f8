"""save_download and open_external through the harness (the opener is the
harness's seam: URLs are reported, nothing is launched)."""
import base64
import os
import unittest

from harness import Harness, HarnessError


def b64(data):
    return base64.b64encode(data).decode()


class OpenExternal(unittest.TestCase):
    def setUp(self):
        self.h = Harness()
        self.addCleanup(self.h.close)

    def test_schemes_and_the_serialised_address(self):
        cases = [
            ("HTTPS://Orvela.PL", "https://orvela.pl/"),
            ("http://example.com:80/a/../b?q=1#f", "http://example.com/b?q=1#f"),
            ("mailto:kontakt@orvela.pl?subject=Cze%C5%9B%C4%87", "mailto:kontakt@orvela.pl?subject=Cze%C5%9B%C4%87"),
            ("MAILTO:a@b", "mailto:a@b"),
            ("https://żółw.pl/ścieżka", "https://xn--w-uga1v8h.pl/%C5%9Bcie%C5%BCka"),
        ]
        for url, handed_on in cases:
            with self.subTest(url):
                count = len(self.h.opened)
                self.assertIsNone(self.h.call("open_external", {"url": url}))
                self.assertEqual(self.h.wait_opened(count + 1)[-1], handed_on)

    def test_refusals(self):
        cases = [
            ("file:///etc/passwd", "niedozwolony adres"),
            ("javascript:alert(1)", "niedozwolony adres"),
            ("ftp://example.com/", "niedozwolony adres"),
            ("tel:+48123456789", "niedozwolony adres"),
            ("orvela://localhost/konto/", "niedozwolony adres"),
            ("/konto/index.html", "zły adres"),
            ("", "zły adres"),
            ("https://", "zły adres"),
        ]
        for url, error in cases:
            with self.subTest(url):
                with self.assertRaises(HarnessError) as raised:
                    self.h.call("open_external", {"url": url})
                self.assertEqual(raised.exception.text, error)
        self.assertEqual(self.h.opened, [])

    def test_the_openers_failure_text_is_passed_on(self):
        self.h.ctl("opener", fail="Operation not supported")
        with self.assertRaises(HarnessError) as raised:
            self.h.call("open_external", {"url": "https://orvela.pl/"})
        self.assertEqual(raised.exception.text, "Operation not supported")
        self.h.ctl("opener", fail=None)
        self.h.call("open_external", {"url": "https://orvela.pl/"})
        self.assertEqual(self.h.wait_opened(), ["https://orvela.pl/"])


class SaveDownload(unittest.TestCase):
    def test_saves_under_a_clean_free_name(self):
        with Harness() as h:
            cases = [
                ("../../raport.pdf", b"%PDF", "raport.pdf"),
                ("raport.pdf", b"drugi", "raport (1).pdf"),
                ('dane: "2024" <v1>?.csv', b"a,b", "dane 2024 v1.csv"),
                ("...", b"", "plik"),
                ("Zażółć.txt", "gęślą".encode(), "Zażółć.txt"),
            ]
            for name, data, saved in cases:
                with self.subTest(name):
                    got = h.cmd("save_download", {"name": name, "b64": b64(data)})
                    self.assertTrue(got["ok"], got)
                    self.assertEqual(got["value"], saved)
                    self.assertEqual((h.downloads / saved).read_bytes(), data)
            self.assertEqual(sorted(os.listdir(h.downloads)), sorted(c[2] for c in cases))

    def test_refusals(self):
        with Harness() as h:
            got = h.cmd("save_download", {"name": "a.txt", "b64": "YWJj\n"})
            self.assertEqual(got["error"], "zła treść pliku")
            got = h.cmd("save_download", {"name": "a.txt"})
            self.assertEqual(got["error"],
                             "invalid args `b64` for command `save_download`: "
                             "command save_download missing required key b64")
            got = h.cmd("save_download", {"name": 1, "b64": ""})
            self.assertEqual(got["error"],
                             "invalid args `name` for command `save_download`: "
                             "invalid type: integer `1`, expected a string")
            self.assertEqual(os.listdir(h.downloads), [])
        with Harness(downloads=False) as h:
            got = h.cmd("save_download", {"name": "a.txt", "b64": b64(b"x")})
            self.assertEqual(got["error"], "No such file or directory")
            self.assertFalse(h.downloads.exists())

    def test_downloads_folder_from_the_user_dirs_file(self):
        with Harness(downloads=False) as h:
            target = h.home / "Pobrane"
            target.mkdir()
            (h.home / ".config").mkdir(exist_ok=True)
            (h.home / ".config" / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Pobrane"\n')
            self.assertEqual(h.call("save_download", {"name": "a.txt", "b64": b64(b"x")}), "a.txt")
            self.assertEqual((target / "a.txt").read_bytes(), b"x")


if __name__ == "__main__":
    unittest.main()
