// The fatal ends of start-up, as the program itself reports them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { BUILD_DIR, makeHome } from "./lib/rig.mjs";

const PROGRAM = path.join(BUILD_DIR, "orvela");

function run(env) {
  return spawnSync(PROGRAM, [], { env, encoding: "utf8", timeout: 20000 });
}

test("without a display the build of the application fails with its fatal message", () => {
  const home = makeHome("nodisplay");
  const env = { PATH: process.env.PATH, HOME: home, XDG_DATA_HOME: path.join(home, ".local/share"), NO_AT_BRIDGE: "1" };
  const result = run(env);
  assert.equal(result.status, 1);
  assert.match(result.stderr, /^nie udało się uruchomić aplikacji orvela: no graphical session could be opened: no display is set/m);
  assert.equal(fs.existsSync(path.join(home, ".local/share/pl.orvela.desktop/orvela.db")), false);
});

test("a failing setup hook ends the program with the setup-failure message", () => {
  const home = makeHome("badsetup");
  // The application-data folder is a file: the hook cannot create it.
  fs.writeFileSync(path.join(home, ".local/share/pl.orvela.desktop"), "nie folder");
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, ".local/share"), NO_AT_BRIDGE: "1" };
  const result = run(env);
  assert.equal(result.status, 1);
  assert.match(result.stderr, /^Failed to setup app: the setup hook failed: ./m);
});
