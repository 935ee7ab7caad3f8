"""The sanitizer build checks the harness for leaks as it ends (it ends with
_Exit, which skips LeakSanitizer's own check at exit)."""
import unittest

from harness import BUILD_DIR, make_home, run_expecting_exit


def sanitizer_build():
    cache = BUILD_DIR / "CMakeCache.txt"
    return cache.exists() and "ORVELA_SANITIZE:BOOL=ON" in cache.read_text(errors="replace")


@unittest.skipUnless(sanitizer_build(), "only the sanitizer build checks for leaks")
class LeakCheck(unittest.TestCase):
    def test_a_leak_fails_the_harness_and_a_clean_run_passes(self):
        code, out, err = run_expecting_exit(make_home(), {"ORVELA_TEST_LEAK": "1"}, timeout=60)
        self.assertIn('{"ready":true}', out)
        self.assertNotEqual(code, 0)
        self.assertIn("ERROR: LeakSanitizer: detected memory leaks", err)
        self.assertIn("leak_on_request", err)

        code, out, err = run_expecting_exit(make_home(), timeout=60)
        self.assertIn('{"ready":true}', out)
        self.assertEqual((code, "LeakSanitizer" in err), (0, False), err)


if __name__ == "__main__":
    unittest.main()
