// The backend of the sign-in's end-to-end tests: see tests/fakes/backend_fixture.mjs.
import { startBackend as start } from "../fakes/backend_fixture.mjs";
import { BUILD_DIR } from "./lib/rig.mjs";
import fs from "node:fs";
import path from "node:path";

export function startBackend(name) {
  const dir = path.join(BUILD_DIR, "e2e-home");
  fs.mkdirSync(dir, { recursive: true });
  return start(name, { dir });
}
