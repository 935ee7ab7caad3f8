// The backend of the tests that reach the services over TLS: the gateway's
// loopback HTTPS fixture (tests/py/https_fixture.py) with the fake identity
// provider, memory and checkout services (tests/fakes/fake_idp.py) installed on
// it. Both controls are plain HTTP on 127.0.0.1.
//
//   const backend = await startBackend("name");
//   backend.env        ORVELA_TEST_CONNECT_TO and ORVELA_TEST_CA_FILE for the application
//   backend.info       the fixture's info: ports (closed_port, ...), ca_file, leaf_cert, leaf_key, names
//   backend.fake       the fake's control (accounts, tokens, codes, the memory store, logs)
//   backend.fixture    the fixture's control (site, requests)
//   backend.request(url, {method, headers, body})   an HTTPS request from node to a
//                      deployment host, sent to the fixture and checked against the test CA;
//                      resolves to {status, headers, text, json}
//   await backend.stop();
import { spawn } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";

const here = path.dirname(new URL(import.meta.url).pathname);
const SOURCE_DIR = process.env.ORVELA_SOURCE_DIR || path.resolve(here, "../..");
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

// One HTTPS request to `url` (a deployment host), connected to 127.0.0.1:port and
// verified with the CA in `ca`.
export function tlsRequest(port, ca, url, { method = "GET", headers = {}, body } = {}) {
  const u = new URL(url);
  const data = body === undefined ? null : Buffer.from(typeof body === "string" ? body : JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: "127.0.0.1", port, servername: u.hostname, ca, method,
      path: u.pathname + u.search,
      headers: { host: u.hostname, ...(data && typeof body !== "string" ? { "content-type": "application/json" } : {}), ...headers },
    }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        const text = Buffer.concat(chunks).toString("utf8");
        let json = null;
        try { json = JSON.parse(text); } catch {}
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(data || undefined);
  });
}

// Starts the fixture with the fake installed (its files in a folder of its own
// under `dir`, default the system's temporary folder).
export async function startBackend(name, { dir: parent = os.tmpdir() } = {}) {
  const dir = fs.mkdtempSync(path.join(parent, `${name}-backend-`));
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
    const ca = fs.readFileSync(info.ca_file);
    return {
      env: { ORVELA_TEST_CONNECT_TO: info.connect_to, ORVELA_TEST_CA_FILE: info.ca_file },
      names: info.names,
      info,
      fake: {
        addUser: (email) => call(cp, "POST", "/user", { email }),
        invite: (email) => call(cp, "POST", "/invite", { email }),
        entitlement: (email, record) => call(cp, "POST", "/entitlement", { email, record }),
        config: (settings) => call(cp, "POST", "/config", settings),
        tokens: (email, ttl) => call(cp, "POST", "/tokens", { email, ttl }),
        code: async (email) => (await call(cp, "GET", "/code?email=" + encodeURIComponent(email))).code,
        log: () => call(cp, "GET", "/log"),
        memory: {
          config: (settings) => call(cp, "POST", "/memory/config", settings),
          add: (email, item) => call(cp, "POST", "/memory/item", { email, item }),
          items: (email) => call(cp, "GET", "/memory/items?email=" + encodeURIComponent(email)),
          log: () => call(cp, "GET", "/memory/log"),
          reset: () => call(cp, "POST", "/memory/reset", {}),
        },
      },
      fixture: {
        site: (mode) => call(fx, "POST", "/site", { mode }),
        requests: () => call(fx, "GET", "/requests"),
      },
      request: (url, options) => tlsRequest(info.port, ca, url, options),
      stop,
    };
  } catch (error) {
    await stop();
    throw error;
  }
}
