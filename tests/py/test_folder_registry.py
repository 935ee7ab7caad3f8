"""The picked-folder registry and the folder commands through the real
dispatcher, database and setup hook of the headless harness."""
import os
import sqlite3
import unittest
from contextlib import closing

from harness import BUNDLE_ID, Harness, HarnessError, make_home


def rows(db_path):
    with closing(sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)) as db:
        return db.execute("SELECT id, path, name, added_at FROM folder_roots ORDER BY added_at").fetchall()


class Registry(unittest.TestCase):
    def test_a_picked_folder_keeps_its_id_across_restarts(self):
        home = make_home("folder-").resolve()
        ai = home / "Dokumenty" / "AI"
        ai.mkdir(parents=True)
        (ai / "a.md").write_text("cześć")
        with Harness(home=home, keep_home=True) as h:
            h.ctl("pick", path=str(ai))
            picked = h.call("folder_pick", {})
            self.assertEqual(list(picked), ["id", "name"])
            self.assertEqual(picked["name"], "AI")
            self.assertRegex(picked["id"], r"^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$")
            self.assertEqual(h.pickers, ["Wskaż folder dla czatu orvela"])
            [(row_id, path, name, added_at)] = rows(h.db_path)
            self.assertEqual((row_id, path, name), (picked["id"], os.path.realpath(ai), "AI"))
        with Harness(home=home) as h:
            self.assertEqual(h.call("folder_root", {"root": picked["id"]}),
                             {"known": True, "exists": True, "name": "AI"})
            listing = h.call("folder_list", {"root": picked["id"], "path": ""})
            self.assertEqual([(e["name"], e["kind"], e["size"]) for e in listing], [("a.md", "file", 7)])
            # Picking it again, here through a link, answers the same id; the first time stays.
            (home / "link").symlink_to(ai)
            h.ctl("pick", path=str(home / "link"))
            self.assertEqual(h.call("folder_pick", {}), picked)
            self.assertEqual(rows(h.db_path), [(picked["id"], os.path.realpath(ai), "AI", added_at)])

    def test_cancel_abort_and_refusal(self):
        with Harness() as h:
            h.ctl("pick", cancel=True)
            self.assertIsNone(h.call("folder_pick", {}))
            h.ctl("pick", abort=True)
            with self.assertRaises(HarnessError) as gone:
                h.call("folder_pick", {})
            self.assertEqual(gone.exception.text, "AbortError: okno wyboru zamknięte")
            h.ctl("pick", path=str(h.home))
            with self.assertRaises(HarnessError) as refused:
                h.call("folder_pick", {})
            self.assertTrue(refused.exception.text.startswith("NotAllowedError: Ten folder jest za duży"))
            self.assertEqual(rows(h.db_path), [])

    def test_folders_moved_by_the_xdg_variables_are_refused_with_all_inside(self):
        home = make_home().resolve()  # the XDG rules take absolute paths only
        moved = {"XDG_CONFIG_HOME": str(home / "cfg"), "XDG_DATA_HOME": str(home / "data"),
                 "XDG_STATE_HOME": str(home / "state")}
        with Harness(home=home, env=moved) as h:
            app_data = home / "data" / BUNDLE_ID
            self.assertTrue((app_data / "orvela.db").exists())
            picks = [(home / "cfg", True), (home / "cfg" / "autostart", True), (home / "data" / "other", True),
                     (app_data, True), (app_data / "WebKit", True), (home / "state" / "x", True),
                     (home / "Projekt", False)]
            for folder, refused in picks:
                folder.mkdir(parents=True, exist_ok=True)
                h.ctl("pick", path=str(folder))
                with self.subTest(folder=str(folder.relative_to(home))):
                    if refused:
                        with self.assertRaises(HarnessError) as refusal:
                            h.call("folder_pick", {})
                        self.assertTrue(refusal.exception.text.startswith("NotAllowedError: Ten folder jest za duży"))
                    else:
                        self.assertEqual(h.call("folder_pick", {})["name"], "Projekt")
            self.assertEqual([r[2] for r in rows(app_data / "orvela.db")], ["Projekt"])


class RawBytes(unittest.TestCase):
    def test_write_and_read_carry_every_byte_value(self):
        with Harness() as h:
            folder = h.home / "Projekt"
            folder.mkdir()
            h.ctl("pick", path=str(folder))
            root = h.call("folder_pick", {})["id"]
            self.assertIsNone(h.call("folder_mkdir", {"root": root, "path": "notatki ż"}))
            body = bytes(range(256)) * 4096  # 1 MiB
            answer = h.cmd_raw("folder_write", body, {"x-orvela-root": root,
                                                      "x-orvela-path": "notatki%20%C5%BC%2Fdane.bin"})
            self.assertTrue(answer["ok"], answer)
            raw = Harness.raw_value(answer)
            self.assertTrue(raw.startswith('{"name":"dane.bin","kind":"file","size":1048576,"mtime":'), raw)
            self.assertTrue(raw.endswith(".0}"), raw)
            self.assertEqual((folder / "notatki ż" / "dane.bin").read_bytes(), body)
            self.assertEqual(h.call("folder_read", {"root": root, "path": "notatki ż/dane.bin"}), body)
            created = h.call("folder_create_file", {"root": root, "path": "notatki ż/pusty"})
            self.assertEqual((created["name"], created["size"]), ("pusty", 0))
            self.assertEqual(h.call("folder_read", {"root": root, "path": "notatki ż/pusty"}), b"")
            answer = h.cmd("folder_remove", {"root": root, "path": "notatki ż", "recursive": True})
            self.assertEqual(Harness.raw_value(answer), "null")
            self.assertEqual(list(folder.iterdir()), [])


if __name__ == "__main__":
    unittest.main()
