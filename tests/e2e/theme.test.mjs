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

// The child's first line of output; fails when it ends first or stays silent.
function firstLine(child, what, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => done(new Error(`${what}: no output within ${timeoutMs} ms`)), timeoutMs);
    const done = (error, line) => {
      clearTimeout(timer);
      lines.close();
      child.stdout.resume(); // keep draining what else it prints
      child.off("exit", ended);
      if (error) reject(error);
      else resolve(line);
    };
    const ended = (code) => done(new Error(`${what} ended (${code}) before it was ready`));
    lines.once("line", (line) => done(null, line));
    child.once("exit", ended);
  });
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, "exit");
  child.kill("SIGTERM");
  await exited;
}

async function privateBus(home) {
  const socket = path.join(home, "bus");
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", `--address=unix:path=${socket}`], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  started.push(bus);
  return (await firstLine(bus, "dbus-daemon")).trim();
}

async function portal(address, scheme) {
  const child = spawn(PYTHON, [path.join(SOURCE_DIR, "tests/e2e/lib/fake_portal.py"), String(scheme)], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ["pipe", "pipe", "inherit"],
  });
  started.push(child);
  assert.equal(await firstLine(child, "the stand-in portal"), "ready");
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
      await stopChild(fake);
    }
  }
});

test("a change of the portal's color-scheme reaches the open window", async () => {
  const home = makeHome("theme-change");
  const address = await privateBus(home);
  const fake = await portal(address, 1);
  const app = await startApp({ home, env: { DBUS_SESSION_BUS_ADDRESS: address } });
  const prefersDark = () => app.driver.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches");
  try {
    await waitForLoad(app.driver);
    await app.driver.wait(async () => (await prefersDark()) === true, 5000);
    // Back to no preference, then dark again, then light.
    for (const [scheme, dark] of [[0, false], [1, true], [2, false]]) {
      fake.stdin.write(`${scheme}\n`);
      await app.driver.wait(async () => (await prefersDark()) === dark, 5000, `color-scheme ${scheme}`);
    }
  } finally {
    await app.stop();
    await stopChild(fake);
  }
});
