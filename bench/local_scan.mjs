// A scan of the local mode's folder store (10 000 files in 500 folders) through
// the page's desktop folder handles and the real core's folder commands (the
// headless harness, one JSON line per command each way), against
// `find -printf '%s %T@'` over the same tree. Prints ratios, not verdicts.
// Run: node bench/local_scan.mjs   (needs build/orvela-harness: `make build`)
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { FakeCore, makePage } from "../tests/js/lib/page_env.mjs";
import { importDistModule } from "../tests/js/lib/dist-modules.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const BUILD = process.env.ORVELA_BUILD_DIR || path.join(here, "..", "build");
const HARNESS = path.join(BUILD, "orvela-harness");
if (!fs.existsSync(HARNESS)) {
  console.log("local_scan: no", HARNESS, "(run make build first); skipped");
  process.exit(0);
}

// The tree lives under the build folder: the picker refuses system folders.
const home = fs.mkdtempSync(path.join(BUILD, "bench-local-scan-"));
const tree = path.join(home, "AI");
const FOLDERS = 500;
const FILES = 10000;
// 25 top folders, each holding 19 more: 500 folders of 20 files each.
for (let d = 0; d < FOLDERS; d++) {
  const dir = d < 25 ? path.join(tree, "grupa-" + d) : path.join(tree, "grupa-" + (d % 25), "folder-" + d);
  fs.mkdirSync(dir, { recursive: true });
  for (let f = 0; f < FILES / FOLDERS; f++) fs.writeFileSync(path.join(dir, "notatka-" + f + ".md"), "# Notatka " + f + "\n");
}
for (const sub of [".local/share", ".config", ".cache"]) fs.mkdirSync(path.join(home, sub), { recursive: true });

// The core's page interface answered by the harness.
class HarnessCore extends FakeCore {
  constructor() {
    super();
    const env = {};
    for (const [k, v] of Object.entries(process.env)) if (!k.startsWith("XDG_") && !k.startsWith("ORVELA_TEST_")) env[k] = v;
    Object.assign(env, {
      HOME: home, XDG_DATA_HOME: path.join(home, ".local/share"), XDG_CONFIG_HOME: path.join(home, ".config"),
      XDG_CACHE_HOME: path.join(home, ".cache"), LC_ALL: "C.UTF-8",
    });
    this.child = spawn(HARNESS, [], { env, stdio: ["pipe", "pipe", "inherit"] });
    this.waiting = new Map();
    this.nextId = 1;
    this.ready = new Promise((resolve) => (this.onReady = resolve));
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      const msg = JSON.parse(line);
      if (msg.ready) return this.onReady();
      const w = this.waiting.get(msg.id);
      if (!w) return;
      this.waiting.delete(msg.id);
      if (msg.ok === false) w.reject(msg.error);
      else if ("bytes_b64" in msg) w.resolve(new Uint8Array(Buffer.from(msg.bytes_b64, "base64")));
      else w.resolve(msg.value === undefined ? null : msg.value);
    });
  }
  send(request) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.child.stdin.write(JSON.stringify({ id, ...request }) + "\n");
    });
  }
  api() {
    const api = super.api();
    api.core.invoke = (cmd, args, options) => this.invoke(cmd, args, options);
    return api;
  }
  invoke(cmd, args, options) {
    this.calls.push({ cmd });
    if (args instanceof Uint8Array) {
      return this.send({ cmd, body_b64: Buffer.from(args).toString("base64"), headers: (options && options.headers) || {} });
    }
    return this.send({ cmd, args: args || {} });
  }
  stop() {
    this.child.stdin.end();
  }
}

const time = async (fn) => {
  const t = process.hrtime.bigint();
  const r = await fn();
  return [Number(process.hrtime.bigint() - t) / 1e6, r];
};
const best = async (n, fn) => {
  let min = Infinity;
  let result;
  for (let i = 0; i < n; i++) {
    const [ms, r] = await time(fn);
    if (ms < min) min = ms;
    result = r;
  }
  return [min, result];
};

const core = new HarnessCore();
try {
  await core.ready;
  await core.send({ ctl: "pick", path: tree });
  const page = makePage("https://localhost/czat/", { core });
  page.load("__desktop/folder.js");
  const root = await page.window.OrvelaDesktop.folder.showDirectoryPicker();
  const { createLocalStore } = await importDistModule("czat/local-store.js");
  const store = createLocalStore(root, { locks: null });

  const [findMs, out] = await best(5, () => spawnSync("find", [tree, "-printf", "%s %T@\n"], { encoding: "utf8" }).stdout);
  const before = core.calls.length;
  const [scanMs, scan] = await best(5, () => store.scan({ fresh: true }));
  const perScan = (core.calls.length - before) / 5;
  const stats = core.calls.filter((c) => c.cmd === "folder_stat").length;
  console.log("scan of", scan.files.size, "files in", scan.dirs.size - 1, "folders (find saw", out.trim().split("\n").length, "entries)");
  console.log("  core calls per scan:", perScan, "(folder_stat:", stats + ")");
  console.log("  scan / find time ratio:", (scanMs / findMs).toFixed(1), "(goal: within 10)");
} finally {
  core.stop();
  fs.rmSync(home, { recursive: true, force: true });
}
