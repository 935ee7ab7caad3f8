// Web storage lives in the application-data folder and survives a restart.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startApp, makeHome, waitForLoad, inPage } from "./lib/rig.mjs";

test("localStorage and IndexedDB written just before quitting are there after a restart", async () => {
  const home = makeHome("storage");
  const first = await startApp({ home });
  try {
    await waitForLoad(first.driver);
    const written = await inPage(first.driver, async () => {
      localStorage.setItem("orvela_e2e", "zapisane");
      const db = await new Promise((resolve, reject) => {
        const open = indexedDB.open("orvela-e2e", 1);
        open.onupgradeneeded = () => open.result.createObjectStore("s");
        open.onsuccess = () => resolve(open.result);
        open.onerror = () => reject(open.error);
      });
      await new Promise((resolve, reject) => {
        const tx = db.transaction("s", "readwrite");
        tx.objectStore("s").put("wartość", "k");
        tx.oncomplete = resolve;
        tx.onerror = () => reject(tx.error);
      });
      db.close();
      return true;
    });
    assert.deepEqual(written, { value: true });
  } finally {
    await first.stop();
  }

  const data = path.join(home, ".local/share/pl.orvela.desktop/webview");
  assert.ok(fs.existsSync(data), "web storage is kept under the application-data folder");

  const second = await startApp({ home });
  try {
    await waitForLoad(second.driver);
    const read = await inPage(second.driver, async () => {
      const db = await new Promise((resolve, reject) => {
        const open = indexedDB.open("orvela-e2e", 1);
        open.onsuccess = () => resolve(open.result);
        open.onerror = () => reject(open.error);
      });
      const value = await new Promise((resolve, reject) => {
        const get = db.transaction("s").objectStore("s").get("k");
        get.onsuccess = () => resolve(get.result);
        get.onerror = () => reject(get.error);
      });
      db.close();
      return { local: localStorage.getItem("orvela_e2e"), idb: value };
    });
    assert.deepEqual(read, { value: { local: "zapisane", idb: "wartość" } });
  } finally {
    await second.stop();
  }
});
