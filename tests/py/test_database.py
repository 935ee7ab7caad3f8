"""The local database as the setup hook leaves it, read from outside with
Python's sqlite3 while the harness runs."""
import os
import sqlite3
import stat
import unittest
from contextlib import closing

from harness import Harness, make_home, run_expecting_exit, BUNDLE_ID

STEP_1_SESSION_SQL = (
    "CREATE TABLE session (\n"
    "                   id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "                   email TEXT, expires_at INTEGER, last_login INTEGER, updated_at INTEGER NOT NULL)"
)
TABLES = ["cache", "connection_log", "folder_roots", "session", "settings"]


def open_ro(path):
    return closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True))


def schema(db):
    return {name: sql for name, sql in db.execute("SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL")}


def data_dir(home):
    return home / ".local" / "share" / BUNDLE_ID


class FirstStart(unittest.TestCase):
    def test_first_start_creates_the_current_schema(self):
        with Harness() as h:
            with open_ro(h.db_path) as db:
                self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 2)
                self.assertEqual(db.execute("PRAGMA journal_mode").fetchone()[0], "wal")
                names = schema(db)
                self.assertEqual(sorted(n for n in names if not n.startswith("sqlite_")), sorted(TABLES + ["cache_fetched"]))
                self.assertEqual(names["session"], STEP_1_SESSION_SQL)
                self.assertEqual(names["cache_fetched"], "CREATE INDEX cache_fetched ON cache(fetched_at)")
                self.assertEqual(
                    names["folder_roots"],
                    "CREATE TABLE folder_roots (\n                   id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, "
                    "name TEXT NOT NULL, added_at INTEGER NOT NULL)")
                self.assertEqual(db.execute("SELECT key, value FROM settings").fetchall(), [("app_version", "0.2.1")])
                self.assertEqual(db.execute("SELECT COUNT(*) FROM session").fetchone()[0], 0)
            # The folder holds the user's e-mail: private to the user.
            self.assertEqual(stat.S_IMODE(os.stat(h.data_dir).st_mode), 0o700)

    def test_a_folder_made_earlier_is_made_private(self):
        home = make_home()
        data_dir(home).mkdir(parents=True)
        os.chmod(data_dir(home), 0o755)
        with Harness(home=home):
            self.assertEqual(stat.S_IMODE(os.stat(data_dir(home)).st_mode), 0o700)

    def test_second_start_only_rewrites_the_version_row(self):
        home = make_home()
        with Harness(home=home) as h:
            h.call("session_update", {"token": None})
        with open_ro(data_dir(home) / "orvela.db") as db:
            before = (schema(db), db.execute("SELECT * FROM session").fetchall())
        with closing(sqlite3.connect(data_dir(home) / "orvela.db")) as db:
            db.execute("UPDATE settings SET value = 'old' WHERE key = 'app_version'")
            db.commit()
        with Harness(home=home) as h:
            with open_ro(h.db_path) as db:
                self.assertEqual((schema(db), db.execute("SELECT * FROM session").fetchall()), before)
                self.assertEqual(db.execute("SELECT value FROM settings WHERE key='app_version'").fetchone()[0],
                                 "0.2.1")


class Migrations(unittest.TestCase):
    def start_with(self, prepare):
        home = make_home()
        path = data_dir(home)
        path.mkdir(parents=True)
        with closing(sqlite3.connect(path / "orvela.db")) as db:
            prepare(db)
            db.commit()
        with Harness(home=home) as h:
            with open_ro(h.db_path) as db:
                self.assertEqual(db.execute("SELECT key, value FROM settings").fetchall(), [("app_version", "0.2.1")])
                names = schema(db)
                self.rows = db.execute("SELECT * FROM cache").fetchall() if "cache" in names else None
                return db.execute("PRAGMA user_version").fetchone()[0], names

    def test_steps_run_by_user_version(self):
        cases = [
            # (user_version set before, tables made before, expected version, folder_roots expected)
            ("step 1 done", 1, True, 2, True),
            ("later version", 7, False, 7, False),
            ("negative", -3, False, 2, True),
        ]
        for label, version, with_step_1, expected_version, has_roots in cases:
            with self.subTest(label):
                def prepare(db, version=version, with_step_1=with_step_1):
                    if with_step_1:
                        db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
                        db.execute("CREATE TABLE cache (url TEXT PRIMARY KEY, status INTEGER NOT NULL, "
                                   "content_type TEXT, body BLOB NOT NULL, fetched_at INTEGER NOT NULL)")
                        db.execute("CREATE TABLE session (id INTEGER PRIMARY KEY, email TEXT, expires_at INTEGER, "
                                   "last_login INTEGER, updated_at INTEGER NOT NULL)")
                        db.execute("INSERT INTO cache VALUES('https://api.orvela.pl/a', 200, NULL, x'00', 5)")
                        db.execute("INSERT INTO settings VALUES('app_version', '0.1.0')")
                    else:
                        # A later version still has the settings table the version row goes to.
                        db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
                    db.execute(f"PRAGMA user_version = {version}")
                got_version, names = self.start_with(prepare)
                self.assertEqual(got_version, expected_version)
                self.assertEqual("folder_roots" in names, has_roots)
                if version == 1:
                    # Step 1 did not run again: the session table kept its own text
                    # and the cache its row.
                    self.assertNotIn("CHECK", names["session"])
                    self.assertEqual(self.rows, [("https://api.orvela.pl/a", 200, None, b"\x00", 5)])

    def test_existing_tables_of_the_same_names_stay_unchanged(self):
        def prepare(db):
            db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, extra TEXT)")
        version, names = self.start_with(prepare)
        self.assertEqual(version, 2)
        self.assertIn("extra", names["settings"])


class SetupFailures(unittest.TestCase):
    def test_failures_end_with_the_setup_failure_message(self):
        def not_a_database(home):
            path = data_dir(home)
            path.mkdir(parents=True)
            (path / "orvela.db").write_bytes(b"this is not an sqlite file, just some text " * 40)

        def folder_is_a_file(home):
            path = data_dir(home)
            path.parent.mkdir(parents=True)
            path.write_text("not a folder")

        def parent_is_a_file(home):
            (home / ".local").write_text("not a folder")

        def database_is_a_folder(home):
            (data_dir(home) / "orvela.db").mkdir(parents=True)

        cases = [
            ("not a database", not_a_database, "file is not a database"),
            # A file SQLite cannot open is named after SQLite's message.
            ("database path is a folder", database_is_a_folder, "unable to open database file: {db}\n"),
            ("data folder is a file", folder_is_a_file, "Not a directory"),
            ("a parent is a file", parent_is_a_file, "Not a directory"),
        ]
        for label, prepare, reason in cases:
            with self.subTest(label):
                home = make_home()
                prepare(home)
                code, out, err = run_expecting_exit(home)
                self.assertNotEqual(code, 0)
                self.assertTrue(err.startswith("Failed to setup app: "), err)
                self.assertIn(reason.format(db=data_dir(home) / "orvela.db"), err)
                self.assertNotIn('"ready"', out)


if __name__ == "__main__":
    unittest.main()
