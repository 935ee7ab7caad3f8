// The pages follow the desktop's light or dark preference, read from the settings
// portal of the session bus (here a private bus with a stand-in portal).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { startApp, makeHome, waitForLoad, SOURCE_DIR } from "./lib/rig.mjs";

const PYTHON = fs.existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
const started = [];
after(() => {
  for (const child of started.reverse()) {
    try { process.kill(child.pid, "SIGTERM"); } catch {}
  }
});

async function firstLine(child) {
  const lines = readline.createInterface({ input: child.stdout });
  const [line] = await once(lines, "line");
  lines.close();
  return line;
}

async function privateBus(home) {
  const socket = path.join(home, "bus");
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", `--address=unix:path=${socket}`], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  started.push(bus);
  return (await firstLine(bus)).trim();
}

async function portal(address, scheme) {
  const child = spawn(PYTHON, [path.join(SOURCE_DIR, "tests/e2e/lib/fake_portal.py"), String(scheme)], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ["ignore", "pipe", "inherit"],
  });
  started.push(child);
  assert.equal(await firstLine(child), "ready");
  return child;
}

test("prefers-color-scheme follows the portal's color-scheme", async () => {
  const home = makeHome("theme");
  const address = await privateBus(home);
  for (const [scheme, dark] of [[1, true], [2, false]]) {
    const fake = await portal(address, scheme);
    const app = await startApp({ home, env: { DBUS_SESSION_BUS_ADDRESS: address } });
    try {
      await waitForLoad(app.driver);
      await app.driver.wait(async () =>
        (await app.driver.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches")) === dark, 5000);
    } finally {
      await app.stop();
      fake.kill("SIGTERM");
      await once(fake, "exit");
    }
  }
});
