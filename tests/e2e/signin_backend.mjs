// The backend of the sign-in's end-to-end tests: the gateway's loopback HTTPS
// fixture (tests/py/https_fixture.py) with the fake identity provider, memory and
// checkout services (tests/fakes/fake_idp.py) installed on it. Both controls are
// plain HTTP on 127.0.0.1.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { SOURCE_DIR, BUILD_DIR } from "./lib/rig.mjs";

const PYTHON = process.env.ORVELA_PYTHON || "/usr/bin/python3";

async function waitForFile(file, proc, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  while (!fs.existsSync(file) || fs.statSync(file).size === 0) {
    if (proc.exitCode !== null) throw new Error("the fixture ended early");
    if (Date.now() > deadline) throw new Error("the fixture did not start");
    await new Promise((r) => setTimeout(r, 50));
  }
  await new Promise((r) => setTimeout(r, 20));
  return JSON.parse(fs.readFileSync(file, "utf8"));
}

async function call(port, method, route, body) {
  const res = await fetch(`http://127.0.0.1:${port}${route}`, {
    method,
    headers: body ? { "Content-Type": "application/json" } : undefined,
    body: body ? JSON.stringify(body) : undefined,
  });
  if (!res.ok) throw new Error(`${method} ${route}: ${res.status}`);
  return res.json();
}

// Starts the fixture with the fake installed. Resolves to the backend's handle:
//   env            what the application needs to reach it
//   names          the fixture's host names
//   fake           control of the fake (user, invite, entitlement, tokens, code, log)
//   fixture        control of the fixture (site, requests)
//   stop()
export async function startBackend(name) {
  const dir = path.join(BUILD_DIR, "e2e-home", `${name}-backend-${process.pid}`);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const files = { port: path.join(dir, "port"), info: path.join(dir, "info.json"), idp: path.join(dir, "idp.json") };
  const proc = spawn(PYTHON, [
    path.join(SOURCE_DIR, "tests/py/https_fixture.py"),
    "--port-file", files.port, "--info-file", files.info,
    "--plugin", path.join(SOURCE_DIR, "tests/fakes/fake_idp.py"),
  ], {
    env: { ...process.env, ORVELA_SOURCE_DIR: SOURCE_DIR, ORVELA_FAKE_IDP_INFO: files.idp },
    stdio: ["pipe", "ignore", "inherit"],
  });
  const stop = async () => {
    if (proc.exitCode === null) {
      proc.stdin.end();
      proc.kill("SIGTERM");
      await new Promise((r) => proc.once("exit", r));
    }
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    const info = await waitForFile(files.info, proc);
    const idp = await waitForFile(files.idp, proc);
    const fx = info.control_port;
    const cp = idp.control_port;
    return {
      env: { ORVELA_TEST_CONNECT_TO: info.connect_to, ORVELA_TEST_CA_FILE: info.ca_file },
      names: info.names,
      fake: {
        addUser: (email) => call(cp, "POST", "/user", { email }),
        invite: (email) => call(cp, "POST", "/invite", { email }),
        entitlement: (email, record) => call(cp, "POST", "/entitlement", { email, record }),
        config: (settings) => call(cp, "POST", "/config", settings),
        tokens: (email, ttl) => call(cp, "POST", "/tokens", { email, ttl }),
        code: async (email) => (await call(cp, "GET", "/code?email=" + encodeURIComponent(email))).code,
        log: () => call(cp, "GET", "/log"),
      },
      fixture: {
        site: (mode) => call(fx, "POST", "/site", { mode }),
        requests: () => call(fx, "GET", "/requests"),
      },
      stop,
    };
  } catch (error) {
    await stop();
    throw error;
  }
}
