// A jsdom page with the IPC layer's page scripts loaded as the core injects them
// (the four names of the init script filled in), over a fake message handler and
// a fake fetch that the test answers.
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { JSDOM, VirtualConsole } from "jsdom";

const here = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = process.env.ORVELA_SOURCE_DIR || path.resolve(here, "../../..");
const script = (name) => readFileSync(path.join(SOURCE_DIR, "src/platform/scripts", name), "utf8");

export const KEY = "Hp8w)t*%V:ZmA{b.[Oq=";

// The origin the init script is told is the app's: the test pages' own.
export const ORIGIN = "https://localhost";

export function initScript(key = KEY) {
  return script("ipc_init.js")
    .replace("__ORVELA_ENCODE__", () => script("ipc_encode.js").trimEnd())
    .replace("__ORVELA_OS__", () => JSON.stringify("linux"))
    .replace("__ORVELA_TAKE_ANSWER__", () => JSON.stringify("__take_answer"))
    .replace("__ORVELA_KEY__", () => JSON.stringify(key))
    .replace("__ORVELA_ORIGIN__", () => JSON.stringify(ORIGIN));
}

// Every script of an app page, in injection order.
export const PAGE_SCRIPTS = () => [
  initScript(),
  script("global_core.js"),
  script("global_dialog.js"),
  script("global_opener.js"),
  script("plugin_opener.js"),
  script("plugin_dialog.js"),
];

// onMessage(message) answers a JSON call with an envelope text (or a promise of
// one); onFetch(url, init) answers a raw call with a Response. pageScript (text)
// runs after the injected scripts, as the page's own scripts do.
export function makePage({ onMessage = () => "jnull", onFetch, html = "", url = ORIGIN + "/konto/index.html",
  pageScript } = {}) {
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on("jsdomError", (e) => errors.push(e));
  const dom = new JSDOM(`<!doctype html><html><head></head><body>${html}</body></html>`, {
    url,
    runScripts: "outside-only",
    virtualConsole,
  });
  const { window } = dom;
  const messages = [];
  const fetches = [];
  window.webkit = {
    messageHandlers: {
      orvela: {
        postMessage(text) {
          const message = JSON.parse(text);
          messages.push(message);
          return Promise.resolve(onMessage(message));
        },
      },
    },
  };
  // Like a browser's fetch, it reads every member of the options, present or not.
  const INIT_MEMBERS = ["body", "cache", "credentials", "headers", "integrity", "keepalive", "method", "mode",
    "priority", "redirect", "referrer", "referrerPolicy", "signal", "window"];
  window.fetch = async (url, init = {}) => {
    for (const member of INIT_MEMBERS) void init[member];
    fetches.push({ url, init });
    if (!onFetch) throw new TypeError("Load failed");
    return onFetch(url, init);
  };
  for (const text of PAGE_SCRIPTS()) window.eval(text);
  if (pageScript) window.eval(pageScript);
  return { window, messages, fetches, errors };
}

export const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
