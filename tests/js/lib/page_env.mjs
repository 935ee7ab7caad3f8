// A page for the page scripts' tests: a jsdom window with node's fetch classes,
// a controllable clock, a recording `location`, and a fake of the core's page
// interface (window.__ORVELA__). Scripts are loaded from dist/ exactly as the
// bundle serves them: the deployment placeholder filled with context/deployment.json.
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";
import { JSDOM, VirtualConsole } from "jsdom";

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.ORVELA_SOURCE_DIR || path.resolve(here, "../../..");
export const DEPLOYMENT = JSON.parse(readFileSync(path.join(SOURCE_DIR, "context/deployment.json"), "utf8"));

export function siteFile(rel) {
  return readFileSync(path.join(SOURCE_DIR, "dist", rel), "utf8");
}

export function servedScript(rel) {
  return siteFile(rel).split("/*@deployment*/{}").join(JSON.stringify(DEPLOYMENT));
}

// A clock whose timers run only when the test moves it on.
export class FakeClock {
  constructor() {
    this.now = 0;
    this.timers = new Map();
    this.nextId = 1;
  }
  install(window) {
    window.setTimeout = (fn, ms = 0) => this.add(fn, ms, false);
    window.setInterval = (fn, ms = 0) => this.add(fn, ms, true);
    window.clearTimeout = (id) => this.timers.delete(id);
    window.clearInterval = (id) => this.timers.delete(id);
  }
  add(fn, ms, repeat) {
    const id = this.nextId++;
    this.timers.set(id, { fn, at: this.now + Math.max(0, ms), every: repeat ? Math.max(1, ms) : 0 });
    return id;
  }
  tick(ms) {
    const end = this.now + ms;
    for (;;) {
      let next = null;
      for (const [id, t] of this.timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
      if (!next) break;
      const [id, t] = next;
      this.now = t.at;
      if (t.every) t.at += t.every;
      else this.timers.delete(id);
      t.fn();
    }
    this.now = end;
  }
}

// The core's page interface as the bridge sees it. Every invoke is recorded;
// `answers[cmd]` decides the answer (a value, or a function of the args that may
// throw or return a promise). Unknown commands answer null.
export class FakeCore {
  constructor() {
    this.calls = [];
    this.answers = {};
    this.listeners = new Map();
    this.channels = [];
    const core = this;
    let channelId = 0;
    this.Channel = class {
      constructor() {
        this.id = ++channelId;
        this.onmessage = null;
        core.channels.push(this);
      }
      toJSON() {
        return "__CHANNEL__:" + this.id;
      }
    };
  }
  api() {
    return {
      core: {
        invoke: (cmd, args) => this.invoke(cmd, args),
        Channel: this.Channel,
      },
      event: {
        listen: async (name, handler) => {
          this.listeners.set(name, handler);
          return () => this.listeners.delete(name);
        },
      },
    };
  }
  invoke(cmd, args) {
    // Recorded as the core receives them: JSON (a channel becomes its reference).
    this.calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
    const answer = this.answers[cmd];
    try {
      return Promise.resolve(typeof answer === "function" ? answer(args) : answer ?? null);
    } catch (e) {
      return Promise.reject(e);
    }
  }
  channel(ref) {
    return this.channels.find((c) => "__CHANNEL__:" + c.id === ref);
  }
  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
  emit(name, payload) {
    this.listeners.get(name)?.({ event: name, payload });
  }
}

// A `location` stand-in that records navigation (jsdom cannot navigate).
export function recordingLocation(url) {
  const u = new URL(url);
  const visits = [];
  return {
    visits,
    href: u.href,
    origin: u.origin,
    protocol: u.protocol,
    host: u.host,
    hostname: u.hostname,
    pathname: u.pathname,
    search: u.search,
    hash: u.hash,
    replace: (to) => visits.push(["replace", String(to)]),
    assign: (to) => visits.push(["assign", String(to)]),
    reload: () => visits.push(["reload"]),
    toString: () => u.href,
  };
}

// Makes a page at `url` (default html: an empty body). Options:
//   core: a FakeCore to install as window.__ORVELA__
//   clock: a FakeClock to install
//   storage: initial local-storage entries
export function makePage(url, { html = "<!doctype html><html><head></head><body></body></html>", core, clock, storage } = {}) {
  // jsdom cannot follow links; a followed link is the expected outcome of some tests.
  const virtualConsole = new VirtualConsole();
  virtualConsole.forwardTo(console, { jsdomErrors: "none" });
  virtualConsole.on("jsdomError", (e) => {
    if (!/^Not implemented: navigation/.test(e.message)) console.error(e);
  });
  const dom = new JSDOM(html, { url, runScripts: "outside-only", pretendToBeVisual: true, virtualConsole });
  const window = dom.window;
  const location = recordingLocation(url);
  window.__testLocation = location;

  const base = () => location.href;
  class PageRequest extends Request {
    constructor(input, init) {
      if (typeof input === "string" || input instanceof URL) input = new URL(String(input), base()).href;
      super(input, init);
    }
  }
  Object.assign(window, { Request: PageRequest, Response, Headers, ReadableStream, TextEncoder, TextDecoder });
  window.nativeFetchCalls = [];
  window.fetch = async (input, init) => {
    window.nativeFetchCalls.push({ input, init });
    // Only data: addresses are really loaded; the tests never reach the network.
    if (typeof input === "string" && /^data:/.test(input)) return fetch(input, init);
    return new Response("native");
  };
  if (clock) clock.install(window);
  if (core) window.__ORVELA__ = core.api();
  for (const [k, v] of Object.entries(storage || {})) window.localStorage.setItem(k, v);

  const context = dom.getInternalVMContext();
  return {
    dom,
    window,
    document: window.document,
    location,
    // Runs a dist/ script as the page would, with `location` recording visits.
    load(rel) {
      const code = "(function (location) {\n" + servedScript(rel) + "\n}).call(window, window.__testLocation);";
      vm.runInContext(code, context, { filename: rel });
    },
  };
}

// A JWT-shaped token with the given claims (signature not meaningful).
export function makeToken(claims) {
  const part = (obj) => Buffer.from(JSON.stringify(obj), "utf8").toString("base64url");
  return part({ alg: "none", typ: "JWT" }) + "." + part(claims) + ".c2ln";
}

export const nowSecs = () => Math.floor(Date.now() / 1000);

// Lets queued promise reactions run.
export async function settle(rounds = 10) {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setImmediate(r));
}
