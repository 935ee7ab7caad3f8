"""What `make test` relies on to pass from a clone in any folder, with or without a
display: scripts/with-display.sh gives a command a display of its own when none is
set, and the tests' home folders land outside the folders the picker refuses even
when the build folder lies under the temp folder."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("ORVELA_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD = Path(os.environ.get("ORVELA_BUILD_DIR", SOURCE / "build"))
REFUSED = ("/tmp", "/var", "/root", "/opt", "/srv", "/run", "/usr", "/etc", "/mnt", "/media")


def refused(path: str) -> bool:
    real = os.path.realpath(path)
    return any(real == p or real.startswith(p + "/") for p in REFUSED)


class WithDisplayTest(unittest.TestCase):
    def run_script(self, env, command):
        return subprocess.run([str(SOURCE / "scripts/with-display.sh"), "sh", "-c", command], env=env,
                              capture_output=True, text=True, timeout=60)

    @unittest.skipUnless(shutil.which("Xvfb"), "Xvfb is not installed")
    def test_without_a_display_a_private_server_runs_for_the_command_only(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        # The command sees a display whose socket exists, and its exit status comes back.
        result = self.run_script(env, 'echo "$DISPLAY"; test -S "/tmp/.X11-unix/X${DISPLAY#:}"; exit 7')
        self.assertEqual(result.returncode, 7, result.stderr)
        display = result.stdout.strip()
        self.assertRegex(display, r"^:\d+$")
        # Once the command has ended, the server is gone again.
        socket = Path("/tmp/.X11-unix/X" + display[1:])
        lock = Path(f"/tmp/.X{display[1:]}-lock")
        self.assertFalse(lock.exists(), "the private Xvfb is still running")
        self.assertFalse(socket.exists())

    @unittest.skipUnless(shutil.which("Xvfb"), "Xvfb is not installed")
    def test_runs_started_together_get_servers_of_their_own(self):
        # Each run ends its server when its command ends, so two runs sharing a
        # server would leave the longer one without a display half-way.
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        script = str(SOURCE / "scripts/with-display.sh")
        runs = [subprocess.Popen([script, "sh", "-c", f'echo "$DISPLAY"; sleep {pause}; '
                                  'test -S "/tmp/.X11-unix/X${DISPLAY#:}" && echo up'],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for pause in (0.2, 0.2, 1.5, 1.5)]
        seen = [run.communicate(timeout=60) for run in runs]
        displays = [out.split()[0] if out else "" for out, _ in seen]
        self.assertEqual(len(set(displays)), len(runs), seen)
        for out, err in seen:
            self.assertEqual(out.split()[1:], ["up"], err)

    def test_a_display_that_is_set_is_used_as_it_is(self):
        env = dict(os.environ, DISPLAY=":4242")
        result = self.run_script(env, 'echo "$DISPLAY"')
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), ":4242")


class TestHomesTest(unittest.TestCase):
    @unittest.skipUnless(shutil.which("node"), "node is not installed")
    def test_end_to_end_homes_are_gone_when_their_test_file_ends(self):
        # The homes folder outlives the build folder (~/.cache, /home), and every
        # end-to-end run makes a few dozen homes of megabytes each.
        with tempfile.TemporaryDirectory(dir=BUILD) as homes:
            env = dict(os.environ, ORVELA_TEST_HOMES=homes, NODE_PATH=str(SOURCE / "node_modules"))
            script = ('import { makeHome } from "./tests/e2e/lib/rig.mjs";'
                      'const home = makeHome("gone"); console.log(home);')
            result = subprocess.run(["node", "--input-type=module", "-e", script], cwd=SOURCE, env=env,
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            home = result.stdout.strip()
            self.assertTrue(home.startswith(homes), home)
            self.assertFalse(os.path.exists(home), "the home outlived its test file")

    @unittest.skipUnless(shutil.which("cmake"), "cmake is not installed")
    def test_a_build_folder_under_the_temp_folder_puts_the_homes_elsewhere(self):
        with tempfile.TemporaryDirectory(dir="/tmp") as build:
            env = {k: v for k, v in os.environ.items() if k != "ORVELA_TEST_HOMES"}
            result = subprocess.run(["cmake", "-S", str(SOURCE), "-B", build, "-G", "Ninja"], env=env,
                                    capture_output=True, text=True, timeout=240)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            homes = re.search(r"Test homes: (.+)", result.stdout).group(1).strip()
            self.assertFalse(refused(homes), homes)
            self.assertTrue(os.path.isdir(homes), homes)

    @unittest.skipUnless(shutil.which("cmake"), "cmake is not installed")
    def test_a_user_without_a_cache_folder_yet_gets_the_homes_in_it(self):
        # A fresh account may have no ~/.cache yet; the next place, /home, is
        # not the user's to write in.
        # The fake home lies where the tests' homes go, which is outside the
        # refused folders wherever the clone is.
        outside = Path(os.environ.get("ORVELA_TEST_HOMES") or BUILD / "test-homes")
        outside.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(dir="/tmp") as build, tempfile.TemporaryDirectory(dir=outside) as home:
            env = {k: v for k, v in os.environ.items() if k != "ORVELA_TEST_HOMES"}
            env["HOME"] = home
            result = subprocess.run(["cmake", "-S", str(SOURCE), "-B", build, "-G", "Ninja"], env=env,
                                    capture_output=True, text=True, timeout=240)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            homes = re.search(r"Test homes: (.+)", result.stdout).group(1).strip()
            self.assertEqual(homes, os.path.realpath(home) + "/.cache/orvela-test-homes")
            self.assertTrue(os.path.isdir(homes), homes)


if __name__ == "__main__":
    unittest.main()
