// The end-to-end rig: the test build of the application under WebKitWebDriver,
// with a home folder of its own and the control socket. See tests/e2e/README.md.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { Capabilities, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";
import { ControlClient } from "./control.mjs";

export const APP_ORIGIN = "orvela://localhost";
export const START_PAGE = APP_ORIGIN + "/konto/index.html";

const here = path.dirname(new URL(import.meta.url).pathname);
export const SOURCE_DIR = process.env.ORVELA_SOURCE_DIR || path.resolve(here, "../../..");
export const BUILD_DIR = process.env.ORVELA_BUILD_DIR || path.join(SOURCE_DIR, "build");
const APP_BINARY = path.join(BUILD_DIR, "orvela-test");

let counter = 0;

// A free TCP port on 127.0.0.1.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A fresh home folder with its XDG folders, under the tests' homes folder
// (ORVELA_TEST_HOMES, else build/test-homes; the folder picker refuses system
// folders such as /tmp).
// The homes are removed when the test file's process ends: the homes folder
// may lie outside the build folder, and each home holds megabytes of web data.
// A web process that is still ending may write into one meanwhile; what it
// leaves is left, rather than failing a test that passed.
export const TEST_HOMES = process.env.ORVELA_TEST_HOMES || path.join(BUILD_DIR, "test-homes");
const homesMade = [];
process.on("exit", () => {
  for (const home of homesMade) {
    try {
      fs.rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 20 });
    } catch {}
  }
});
export function makeHome(name = "home") {
  const root = path.join(TEST_HOMES, "e2e", `${name}-${process.pid}-${++counter}`);
  fs.rmSync(root, { recursive: true, force: true });
  homesMade.push(root);
  for (const sub of [".local/share", ".config", ".cache", "Downloads"]) {
    fs.mkdirSync(path.join(root, sub), { recursive: true });
  }
  return root;
}

function homeEnv(home) {
  return {
    HOME: home,
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    // No accessibility bus: it would outlive the test.
    NO_AT_BRIDGE: "1",
    // Xvfb has only Mesa's software GL, whose rasterizer now and then crashes the
    // web process's painting threads under load (SkiaGPUWorker in swrast_dri).
    // Painting on the CPU looks the same here and is as fast.
    WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1",
  };
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function killPid(pid, graceMs = 2000) {
  if (!pid || !alive(pid)) return;
  try { process.kill(pid, "SIGTERM"); } catch { return; }
  const deadline = Date.now() + graceMs;
  while (alive(pid) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  if (alive(pid)) {
    try { process.kill(pid, "SIGKILL"); } catch {}
  }
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

async function waitForDriver(port, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/status`);
      if (res.ok) return;
    } catch {}
    if (Date.now() > deadline) throw new Error("WebKitWebDriver did not start");
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Starts the application. Options:
//   home        a home folder from makeHome() (a fresh one by default); pass the
//               same one again to restart on the same data
//   env         more environment variables for the application
//               (ORVELA_TEST_CONNECT_TO, ORVELA_TEST_CA_FILE, ...)
//   sessionTimeoutMs  the client's own time-out around POST /session
// Resolves to { driver, control, home, stop() }.
export async function startApp(options = {}) {
  const home = options.home || makeHome(options.name);
  const port = await freePort();
  const socketPath = path.join(os.tmpdir(), `orvela-e2e-${process.pid}-${++counter}.sock`);
  const env = { ...process.env, ...homeEnv(home), ...(options.env || {}) };
  if (!env.DISPLAY) throw new Error("DISPLAY is not set: start Xvfb and export DISPLAY");

  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env,
    stdio: ["ignore", "ignore", options.verbose ? "inherit" : "ignore"],
  });
  const stops = [];
  let control = null;
  let driver = null;
  const stop = async () => {
    if (driver) {
      try { await withTimeout(driver.quit(), 10000, "closing the session"); } catch {}
    }
    const appPid = control && control.pid;
    if (control) control.close();
    await killPid(appPid);
    await killPid(driverProcess.pid);
    fs.rmSync(socketPath, { force: true });
    for (const fn of stops) await fn();
  };

  try {
    await waitForDriver(port, 10000);
    const capabilities = new Capabilities({
      browserName: "orvela",
      "webkitgtk:browserOptions": {
        binary: APP_BINARY,
        args: ["--automation", "--control", socketPath],
      },
    });
    const executor = new Executor(new HttpClient(`http://127.0.0.1:${port}`));
    driver = WebDriver.createSession(executor, capabilities);
    const session = withTimeout(driver.getSession(), options.sessionTimeoutMs || 30000, "POST /session");
    control = await ControlClient.connect(socketPath, 30000);
    await session;
    await driver.manage().setTimeouts({ script: 15000 });
  } catch (error) {
    const pid = control && control.pid;
    driver = null;
    await stop();
    await killPid(pid);
    throw error;
  }
  return { driver, control, home, stop };
}

// Starts the application without a driver (WebKitWebDriver's session saves the
// window's downloads itself, so download handling is tested without one); the
// control socket drives it. Options: home, name, env as for startApp.
// Resolves to { control, home, stop() }.
export async function startAppWithoutDriver(options = {}) {
  const home = options.home || makeHome(options.name);
  const socketPath = path.join(os.tmpdir(), `orvela-e2e-${process.pid}-${++counter}.sock`);
  const env = { ...process.env, ...homeEnv(home), ...(options.env || {}) };
  if (!env.DISPLAY) throw new Error("DISPLAY is not set: start Xvfb and export DISPLAY");
  const child = spawn(APP_BINARY, ["--control", socketPath], { env, stdio: ["ignore", "ignore", "inherit"] });
  const stop = async () => {
    if (control) control.close();
    await killPid(child.pid);
    fs.rmSync(socketPath, { force: true });
  };
  let control = null;
  try {
    control = await ControlClient.connect(socketPath, 30000);
  } catch (error) {
    await stop();
    throw error;
  }
  return { control, home, stop };
}

// Waits until the page has finished loading and stays put: pages that redirect
// at once (the start page without a sign-in) settle on their target first.
export async function waitForLoad(driver, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last = null;
  for (;;) {
    try {
      const state = await driver.executeScript("return [document.readyState, location.href]");
      if (state[0] === "complete" && last === state[1]) return state[1];
      last = state[0] === "complete" ? state[1] : null;
    } catch {
      last = null; // the page went away while the script ran
    }
    if (Date.now() > deadline) throw new Error("the page did not finish loading");
    await new Promise((r) => setTimeout(r, 150));
  }
}

// Runs an async function in the page: body gets its arguments as `args` and
// returns a value or a promise. Rejections come back as {error: text}.
export function inPage(driver, body, ...args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.prototype.slice.call(arguments, 0, -1);
     Promise.resolve().then(() => (${body})(...args)).then(
       (value) => done({ value: value === undefined ? null : value }),
       (error) => done({ error: typeof error === "string" ? error : String(error && error.message || error) }));`,
    ...args,
  );
}
