// The local mode's folder store and chat API in the real window, on a folder
// picked through the control seam: what each save, outside change, deletion
// and restore leaves on disk, and what it refuses to touch.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { By, until } from "selenium-webdriver";
import { startApp, makeHome, inPage, APP_ORIGIN } from "./lib/rig.mjs";

let app;
after(async () => app && app.stop());

// Every file below dir (hidden ones included) with a hash of its bytes.
function snapshot(dir) {
  const out = {};
  const walk = (rel) => {
    for (const e of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
      const r = rel ? rel + "/" + e.name : e.name;
      if (e.isDirectory()) walk(r);
      else out[r] = crypto.createHash("sha256").update(fs.readFileSync(path.join(dir, r))).digest("hex");
    }
  };
  walk("");
  return out;
}

// One chat API call in the page: [answer] or [code, status].
function call(method, apiPath, body) {
  return inPage(app.driver, async (m, p, b) => {
    try {
      return [await window.__local.api(m, p, b === null ? undefined : b)];
    } catch (e) {
      return [e.code || e.name, e.status];
    }
  }, method, apiPath, body === undefined ? null : body).then((r) => {
    assert.ok(r.value, JSON.stringify(r));
    return r.value;
  });
}

test("saves, outside changes, deletion and restores land in the picked folder", async () => {
  const home = makeHome("localstore");
  const folder = path.join(home, "AI");
  const big = crypto.randomBytes(3 * 1024 * 1024);
  fs.mkdirSync(path.join(folder, ".git"), { recursive: true });
  fs.mkdirSync(path.join(folder, "notatki"));
  fs.writeFileSync(path.join(folder, ".git/config"), "[core]\n");
  fs.writeFileSync(path.join(folder, "desktop.ini"), "[x]\n");
  fs.writeFileSync(path.join(folder, "notatki/plan.md"), "plan\n");
  fs.writeFileSync(path.join(folder, "duzy.bin"), big);
  const disk = (rel) => (fs.existsSync(path.join(folder, rel)) ? fs.readFileSync(path.join(folder, rel)) : null);
  const versions = (rel) => {
    const dir = path.join(folder, ".orvela/wersje", rel);
    return fs.existsSync(dir) ? fs.readdirSync(dir).sort() : [];
  };

  app = await startApp({ home });
  const { driver } = app;
  await driver.get(APP_ORIGIN + "/__test/local-store.html");
  const pick = await driver.wait(until.elementLocated(By.id("ls-pick")), 15000);
  await driver.wait(until.elementIsEnabled(pick), 15000);
  await app.control.pickPath(folder);
  await pick.click();
  const status = await driver.findElement(By.id("ls-status"));
  await driver.wait(until.elementTextContains(status, "plików"), 15000);
  assert.equal(await status.getText(), "Folder „AI”: 2 plików");
  const rows = async () => Promise.all((await driver.findElements(By.css("#ls-files li"))).map((li) => li.getText()));
  assert.deepEqual(await rows(), ["duzy.bin (3145728 B)", "notatki/plan.md (5 B)"]);
  assert.deepEqual(await inPage(driver, () => window.__local.locks), { value: true });

  // Three saves of a new file: three versions, the newest the file's bytes.
  let etag = null;
  const saved = [];
  for (const text of ["raz\n", "dwa\n", "trzy\n"]) {
    const [put] = await call("PUT", "/file", { path: "notatki/nowy.md", content: text, base_etag: etag });
    etag = put.etag;
    saved.push(put.version_id);
  }
  assert.deepEqual(versions("notatki/nowy.md"), saved);
  assert.equal(disk(".orvela/wersje/notatki/nowy.md/" + saved[2]).toString(), "trzy\n");

  // A change made in another editor becomes the newest version.
  fs.writeFileSync(path.join(folder, "notatki/nowy.md"), "z edytora\n");
  const [{ versions: history }] = await call("GET", "/file/versions?path=" + encodeURIComponent("notatki/nowy.md"));
  assert.equal(history.length, 4);
  assert.equal(disk(".orvela/wersje/notatki/nowy.md/" + history[0].versionId).toString(), "z edytora\n");

  // Deletion leaves a marker; the change card's undo brings the file back.
  const [del] = await call("DELETE", "/file?path=" + encodeURIComponent("notatki/nowy.md"));
  assert.equal(disk("notatki/nowy.md"), null);
  assert.ok(versions("notatki/nowy.md").includes(del.version_id + ".usuniety"));
  const [back] = await call("POST", "/file/restore", { path: "notatki/nowy.md", version_id: del.prev_version_id, expect_version_id: null });
  assert.equal(back.restored, history[0].versionId);
  assert.equal(disk("notatki/nowy.md").toString(), "z edytora\n");

  // A stale restore, a hidden path, a system file and a 3 MB file change nothing.
  const before = snapshot(folder);
  const refusals = [
    [["POST", "/file/restore", { path: "notatki/nowy.md", version_id: saved[0], expect_version_id: saved[2] }], ["konflikt", 409]],
    [["PUT", "/file", { path: ".git/config", content: "zmiana" }], ["zla_sciezka", 400]],
    [["PUT", "/file", { path: "desktop.ini", content: "zmiana" }], ["zla_sciezka", 400]],
    [["PUT", "/file", { path: "duzy.bin", content: "zmiana" }], ["za_duzy", 400]],
    [["DELETE", "/file?path=duzy.bin"], ["za_duzy", 400]],
    [["GET", "/file?path=" + encodeURIComponent(".orvela/wersje/notatki/nowy.md/" + saved[0])], ["zla_sciezka", 400]],
  ];
  for (const [args, expected] of refusals) assert.deepEqual(await call(...args), expected, JSON.stringify(args));
  const [{ versions: bigHistory }] = await call("GET", "/file/versions?path=duzy.bin");
  assert.deepEqual(bigHistory, [], "a file too large to read is never kept as a version");
  assert.deepEqual(snapshot(folder), before);
  assert.ok(disk("duzy.bin").equals(big));

  // Writes of one file started at once run one after another under the page's
  // Web Locks: of five writers holding the same ETag exactly one wins.
  const parallel = await inPage(driver, async () => {
    const { etag } = await window.__local.api("GET", "/file?path=notatki%2Fplan.md");
    const results = await Promise.allSettled([1, 2, 3, 4, 5].map((n) =>
      window.__local.store.put("notatki/plan.md", "wersja " + n + "\n", { ifMatch: etag })));
    return results.map((r) => (r.status === "fulfilled" ? "ok" : r.reason.code));
  });
  assert.equal(parallel.value.filter((r) => r === "ok").length, 1, JSON.stringify(parallel));
  assert.equal(parallel.value.filter((r) => r === "konflikt").length, 4);
  assert.equal(disk("notatki/plan.md").toString(), "wersja " + (parallel.value.indexOf("ok") + 1) + "\n");
  assert.equal(versions("notatki/plan.md").length, 2);

  await inPage(driver, () => window.__local.refresh());
  assert.deepEqual(await rows(), ["duzy.bin (3145728 B)", "notatki/nowy.md (10 B)", "notatki/plan.md (9 B)"]);
});
