// A stand-in for the page's Web Locks (navigator.locks) in node: exclusive
// locks by name, granted in the order asked, with `ifAvailable` and `signal`.
// One manager shared by two pages stands for two tabs of one origin.
//
//   const locks = webLocks();
//   globalThis.navigator = { locks };
//   await locks.request("name", async (lock) => { ... });
//   locks.held()   // names held right now
//   locks.log      // [["grant", name] | ["release", name] | ["refuse", name]] in order
export function webLocks() {
  const queues = new Map(); // name -> [{ grant }] waiting, the holder first
  const holders = new Set();
  const log = [];

  function next(name) {
    const queue = queues.get(name);
    if (!queue || !queue.length || holders.has(name)) return;
    holders.add(name);
    queue.shift().grant();
  }

  function request(name, optionsOrFn, maybeFn) {
    const options = typeof optionsOrFn === "function" ? {} : optionsOrFn || {};
    const fn = typeof optionsOrFn === "function" ? optionsOrFn : maybeFn;
    if ((options.mode || "exclusive") !== "exclusive") throw new Error("web-locks stand-in: only exclusive locks");
    if (options.ifAvailable && holders.has(name)) {
      log.push(["refuse", name]);
      return Promise.resolve().then(() => fn(null));
    }
    return new Promise((resolve, reject) => {
      const signal = options.signal;
      const entry = {
        grant: async () => {
          log.push(["grant", name]);
          try {
            resolve(await fn({ name, mode: "exclusive" }));
          } catch (e) {
            reject(e);
          } finally {
            holders.delete(name);
            log.push(["release", name]);
            next(name);
          }
        },
      };
      if (signal) {
        if (signal.aborted) {
          reject(signal.reason);
          return;
        }
        signal.addEventListener("abort", () => {
          const queue = queues.get(name) || [];
          const at = queue.indexOf(entry);
          if (at >= 0) {
            queue.splice(at, 1);
            reject(signal.reason);
          }
        }, { once: true });
      }
      if (!queues.has(name)) queues.set(name, []);
      queues.get(name).push(entry);
      next(name);
    });
  }

  return {
    request,
    log,
    held: () => [...holders],
    query: async () => ({
      held: [...holders].map((name) => ({ name, mode: "exclusive" })),
      pending: [...queues.entries()].flatMap(([name, q]) => q.map(() => ({ name, mode: "exclusive" }))),
    }),
  };
}
