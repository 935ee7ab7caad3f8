// The page's `Worker` for node: a classic worker script (given by a file: URL)
// run in a real thread, with `self.onmessage` / `self.postMessage`, so that
// terminate() ends even a script that never yields.
//
//   globalThis.Worker = PageWorker;
//   PageWorker.started   // every worker made, in order: { url, terminated, messages }
import { Worker as ThreadWorker } from "node:worker_threads";
import { fileURLToPath } from "node:url";

const PRELUDE = `
const { parentPort, workerData } = require("node:worker_threads");
const fs = require("node:fs");
const vm = require("node:vm");
const self = globalThis;
self.postMessage = (data) => parentPort.postMessage(data);
self.onmessage = null;
parentPort.on("message", (data) => { if (typeof self.onmessage === "function") self.onmessage({ data }); });
vm.runInThisContext(fs.readFileSync(workerData.file, "utf8"), { filename: workerData.file });
`;

export class PageWorker {
  static started = [];

  constructor(url) {
    const file = fileURLToPath(String(url));
    this.onmessage = null;
    this.onerror = null;
    this.record = { url: String(url), terminated: false, messages: [] };
    PageWorker.started.push(this.record);
    this.thread = new ThreadWorker(PRELUDE, { eval: true, workerData: { file } });
    this.thread.on("message", (data) => {
      if (this.onmessage) this.onmessage({ data });
    });
    this.thread.on("error", (error) => {
      if (this.onerror) this.onerror({ message: error.message, error, preventDefault() {} });
    });
  }

  postMessage(data) {
    this.record.messages.push(data);
    this.thread.postMessage(data);
  }

  terminate() {
    this.record.terminated = true;
    this.thread.terminate();
  }
}
