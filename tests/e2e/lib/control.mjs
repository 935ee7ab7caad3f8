// Client of the test build's control socket: JSON lines both ways.
import net from "node:net";
import { once } from "node:events";

export class ControlClient {
  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();
    this.lines = []; // every unsolicited line ({"opened":..}, {"picker":..}, {"pid":..})
    this.waiters = [];
    this.pid = null;
    let buffer = "";
    socket.setEncoding("utf8");
    socket.on("data", (chunk) => {
      buffer += chunk;
      let at;
      while ((at = buffer.indexOf("\n")) >= 0) {
        const text = buffer.slice(0, at);
        buffer = buffer.slice(at + 1);
        if (text) this.#receive(JSON.parse(text));
      }
    });
    socket.on("error", () => {});
  }

  static async connect(path, timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      try {
        const socket = net.createConnection(path);
        await once(socket, "connect");
        const client = new ControlClient(socket);
        await client.waitFor((line) => "pid" in line, deadline - Date.now());
        return client;
      } catch (error) {
        if (Date.now() > deadline) throw new Error(`control socket ${path}: ${error.message}`);
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  }

  #receive(line) {
    if ("pid" in line && this.pid === null) this.pid = line.pid;
    if ("id" in line && this.pending.has(line.id)) {
      const { resolve, reject } = this.pending.get(line.id);
      this.pending.delete(line.id);
      if (line.ok) resolve(line);
      else reject(new Error(line.error));
      return;
    }
    this.lines.push(line);
    this.waiters = this.waiters.filter((w) => !w.test(line) || (w.resolve(line), false));
  }

  // Sends one control line and waits for its answer.
  send(line) {
    const id = this.nextId++;
    const promise = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
    this.socket.write(JSON.stringify({ id, ...line }) + "\n");
    return promise;
  }

  pickPath(path) { return this.send({ ctl: "pick", path }); }
  pickCancel() { return this.send({ ctl: "pick", cancel: true }); }
  pickAbort() { return this.send({ ctl: "pick", abort: true }); }
  failChannel(channel) { return this.send({ ctl: "fail_channel", channel }); }
  openerFails(text) { return this.send({ ctl: "opener", fail: text }); }

  // URLs handed to the opener so far.
  opened() { return this.lines.filter((l) => "opened" in l).map((l) => l.opened); }

  // Resolves with the first unsolicited line (seen already or later) that test accepts.
  waitFor(test, timeoutMs = 10000) {
    const seen = this.lines.find(test);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error("no matching control line within " + timeoutMs + " ms"));
      }, timeoutMs);
      const waiter = { test, resolve: (line) => { clearTimeout(timer); resolve(line); } };
      this.waiters.push(waiter);
    });
  }

  close() { this.socket.destroy(); }
}
