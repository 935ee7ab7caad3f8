// Bytes as a page in the real window moves them, against the engine's own
// ceilings for the same mechanism (test-build commands on a bare page):
//   - 100 MB from a backend host through the bridge's fetch, against the curl
//     program and against stream messages pushed into a page with no bridge;
//   - folder_write and folder_read of 100 MiB through the folder handles, against
//     raw bodies to and raw answers from the core.
// Each round measures every side once, interleaved; printed are the medians of
// the per-round ratios. Needs a display (make bench brings its own) and a build.
// Run: NODE_PATH=node_modules node bench/page_io.mjs
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startApp, waitForLoad, inPage, makeHome, APP_ORIGIN, SOURCE_DIR } from "../tests/e2e/lib/rig.mjs";

const BODY_BYTES = 100 * 1000 * 1000;
const FILE_BYTES = 100 * 1024 * 1024;
const ROUNDS = 3;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The loopback HTTPS fixture with one large body held in memory.
async function startFixture(dir) {
  fs.writeFileSync(path.join(dir, "plugin.py"), [
    "from https_fixture import Answer",
    `BODY = bytes(range(256)) * ${Math.ceil(BODY_BYTES / 256)}`,
    `BODY = BODY[:${BODY_BYTES}]`,
    "def install(fx):",
    "    fx.route('/big', Answer(200, headers=[('Content-Type', 'application/octet-stream')], body=BODY))",
    "",
  ].join("\n"));
  const files = { port: path.join(dir, "port"), info: path.join(dir, "info.json") };
  const proc = spawn("/usr/bin/python3", [path.join(SOURCE_DIR, "tests/py/https_fixture.py"),
    "--port-file", files.port, "--info-file", files.info, "--plugin", path.join(dir, "plugin.py")], {
    env: { ...process.env, PYTHONPATH: path.join(SOURCE_DIR, "tests/py") },
    stdio: ["ignore", "ignore", "inherit"],
  });
  const deadline = Date.now() + 30000;
  while (!fs.existsSync(files.port) || !fs.existsSync(files.info) || fs.statSync(files.info).size === 0) {
    if (proc.exitCode !== null || Date.now() > deadline) throw new Error("the fixture did not start");
    await new Promise((r) => setTimeout(r, 50));
  }
  await new Promise((r) => setTimeout(r, 50));
  return { proc, info: JSON.parse(fs.readFileSync(files.info, "utf8")) };
}

function curlSeconds(info, url) {
  const args = ["-s", "-o", "/dev/null", "--cacert", info.ca_file, "-w", "%{time_total} %{size_download}"];
  for (const entry of info.connect_to.split(",")) args.push("--connect-to", entry);
  const out = spawnSync("curl", [...args, url], { encoding: "utf8" });
  const [seconds, size] = out.stdout.trim().split(" ").map(Number);
  if (size !== BODY_BYTES) throw new Error("curl fetched " + size + " bytes");
  return seconds;
}

// In the page: the body read to its end through the bridge's fetch.
async function bridgeSeconds(driver, url) {
  const r = await inPage(driver, async (address) => {
    const start = performance.now();
    const reader = (await fetch(address)).body.getReader();
    let n = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      n += value.length;
    }
    return [n, (performance.now() - start) / 1000];
  }, url);
  if (r.error || r.value[0] !== BODY_BYTES) throw new Error("bridge fetch: " + JSON.stringify(r));
  return r.value[1];
}

// On a bare page: the same stream messages pushed by the core, decoded as the bridge does.
async function pushSeconds(driver) {
  const r = await inPage(driver, async (bytes) => {
    const channel = new window.__ORVELA__.core.Channel();
    let n = 0;
    const start = performance.now();
    const ended = new Promise((resolve) => {
      channel.onmessage = (msg) => {
        if (msg.type === "chunk") {
          const text = atob(msg.b64);
          const out = new Uint8Array(text.length);
          for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
          n += out.length;
        } else if (msg.type === "end") resolve();
      };
    });
    await window.__ORVELA__.core.invoke("test_push", { bytes, chunk: 65536, onEvent: channel });
    await ended;
    return [n, (performance.now() - start) / 1000];
  }, BODY_BYTES);
  if (r.error || r.value[0] !== BODY_BYTES) throw new Error("push: " + JSON.stringify(r));
  return r.value[1];
}

async function folderSeconds(driver, bytes) {
  const r = await inPage(driver, async (size) => {
    const root = await window.__benchRoot;
    const data = new Uint8Array(size);
    for (let i = 0; i < size; i++) data[i] = i & 255;
    const file = await root.getFileHandle("big.bin", { create: true });
    let start = performance.now();
    const writer = await file.createWritable();
    await writer.write(data);
    await writer.close();
    const write = (performance.now() - start) / 1000;
    start = performance.now();
    const back = await (await file.getFile()).arrayBuffer();
    const read = (performance.now() - start) / 1000;
    if (back.byteLength !== size) throw new Error("read " + back.byteLength);
    return [write, read];
  }, bytes);
  if (r.error) throw new Error("folder: " + r.error);
  return r.value;
}

async function rawSeconds(driver, bytes) {
  const r = await inPage(driver, async (size) => {
    const core = window.__ORVELA__.core;
    const data = new Uint8Array(size);
    for (let i = 0; i < size; i++) data[i] = i & 255;
    let start = performance.now();
    const sunk = await core.invoke("test_raw_sink", data, { headers: {} });
    const toCore = (performance.now() - start) / 1000;
    start = performance.now();
    const answer = await core.invoke("test_raw_source", { bytes: size });
    const toPage = (performance.now() - start) / 1000;
    if (sunk.bytes !== size || answer.byteLength !== size) throw new Error("raw sizes " + sunk.bytes + " " + answer.byteLength);
    return [toCore, toPage];
  }, bytes);
  if (r.error) throw new Error("raw: " + r.error);
  return r.value;
}

// The disk under the picked folder: the same bytes written and synced by node.
function diskSeconds(folder, bytes) {
  const data = Buffer.alloc(bytes, 7);
  const file = path.join(folder, "disk.bin");
  const start = process.hrtime.bigint();
  const fd = fs.openSync(file, "w");
  fs.writeSync(fd, data);
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  fs.rmSync(file);
  return seconds;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvela-bench-io-"));
const { proc, info } = await startFixture(dir);
const home = makeHome("bench-io");
const picked = path.join(home, "folder");
fs.mkdirSync(picked);
const app = await startApp({ name: "bench-io", home, env: { ORVELA_TEST_CONNECT_TO: info.connect_to, ORVELA_TEST_CA_FILE: info.ca_file } });
try {
  const { driver } = app;
  const url = "https://" + info.names.public_host + "/big";
  const appPage = APP_ORIGIN + "/index.html";
  const barePage = APP_ORIGIN + "/__test/plain.html";
  const stream = { curl: [], bridge: [], push: [] };
  const folder = { write: [], read: [], toCore: [], toPage: [], disk: [] };
  for (let round = 0; round < ROUNDS; round++) {
    stream.curl.push(curlSeconds(info, url));
    await driver.get(appPage);
    await waitForLoad(driver);
    stream.bridge.push(await bridgeSeconds(driver, url));
    await app.control.pickPath(picked);
    await inPage(driver, async () => { window.__benchRoot = window.OrvelaDesktop.folder.showDirectoryPicker(); await window.__benchRoot; });
    const [write, read] = await folderSeconds(driver, FILE_BYTES);
    folder.write.push(write);
    folder.disk.push(diskSeconds(picked, FILE_BYTES));
    folder.read.push(read);
    await driver.get(barePage);
    await waitForLoad(driver);
    stream.push.push(await pushSeconds(driver));
    const [toCore, toPage] = await rawSeconds(driver, FILE_BYTES);
    folder.toCore.push(toCore);
    folder.toPage.push(toPage);
  }
  const ratio = (a, b) => median(a.map((x, i) => b[i] / x));
  const mbps = (xs, bytes) => (bytes / 1e6 / median(xs)).toFixed(0);
  console.log(`100 MB backend body into a page, ${ROUNDS} interleaved rounds (medians of per-round ratios)`);
  console.log(`  throughput bridge fetch / curl program: ${ratio(stream.bridge, stream.curl).toFixed(3)}` +
    `  (bridge ${mbps(stream.bridge, BODY_BYTES)} MB/s, curl ${mbps(stream.curl, BODY_BYTES)} MB/s)`);
  console.log(`  throughput bridge fetch / engine push ceiling: ${ratio(stream.bridge, stream.push).toFixed(3)}` +
    `  (ceiling ${mbps(stream.push, BODY_BYTES)} MB/s)`);
  console.log(`100 MiB file through the folder handles against raw bytes of the same engine`);
  console.log(`  folder_write / raw page-to-core ceiling: ${ratio(folder.write, folder.toCore).toFixed(3)}` +
    `  (write ${mbps(folder.write, FILE_BYTES)} MB/s, ceiling ${mbps(folder.toCore, FILE_BYTES)} MB/s)`);
  const floor = folder.toCore.map((t, i) => Math.max(t, folder.disk[i]));
  console.log(`  folder_write / the slower of that ceiling and the disk's write with sync: ${ratio(folder.write, floor).toFixed(3)}` +
    `  (disk ${mbps(folder.disk, FILE_BYTES)} MB/s)`);
  console.log(`  folder_read / raw core-to-page ceiling: ${ratio(folder.read, folder.toPage).toFixed(3)}` +
    `  (read ${mbps(folder.read, FILE_BYTES)} MB/s, ceiling ${mbps(folder.toPage, FILE_BYTES)} MB/s)`);
} finally {
  await app.stop();
  proc.kill("SIGTERM");
  fs.rmSync(dir, { recursive: true, force: true });
  fs.rmSync(home, { recursive: true, force: true });
}
