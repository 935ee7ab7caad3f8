// The web view saves nothing by itself: a download that a page starts (here a
// link with a download attribute) leaves no file behind. Pages save files
// through the core's save_download.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startAppWithoutDriver, makeHome, APP_ORIGIN } from "./lib/rig.mjs";

let app;
let home;
before(async () => {
  home = makeHome("downloads");
  // Where the web view would save: the XDG download folder.
  fs.writeFileSync(path.join(home, ".config", "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  app = await startAppWithoutDriver({ home });
});
after(async () => app && app.stop());

// Files in the download folder and at the top of the home folder.
const savedFiles = () => [
  ...fs.readdirSync(path.join(home, "Downloads")).map((n) => "Downloads/" + n),
  ...fs.readdirSync(home).filter((n) => !n.startsWith(".") && n !== "Downloads"),
];

test("a download the page starts leaves no file behind", async () => {
  const { control } = app;
  await control.send({ ctl: "load", url: APP_ORIGIN + "/__test/download.html" });
  await control.waitFor((l) => l.opened === "https://example.org/download-clicked", 15000);
  // A download the web view kept would be written within this time.
  const deadline = Date.now() + 3000;
  while (Date.now() < deadline && savedFiles().length === 0) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(savedFiles(), []);
});
