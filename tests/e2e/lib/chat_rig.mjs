// The chat's backends for end-to-end tests, and signed-in pages.
//
//   import { startChatRig, openSignedIn, signOut } from "./lib/chat_rig.mjs";
//   const rig = await startChatRig({ name: "czat" });
//   const app = await startApp({ name: "czat", env: rig.env });
//   const token = await rig.openSignedIn(app.driver, "/czat/");
//   ... rig.chat.script(...), rig.chat.requests, rig.memory.items(rig.email) ...
//   await app.stop(); await rig.stop();
//
// See tests/e2e/README.md.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { startBackend } from "../../fakes/backend_fixture.mjs";
import { startChatBackend } from "../../fakes/chat_backend.mjs";
import { APP_ORIGIN, BUILD_DIR, waitForLoad } from "./rig.mjs";

export const DEFAULT_EMAIL = "ola@example.com";
// A page with the sign-in module and the service addresses (tests/e2e/fixtures/services.html).
export const SERVICES_PAGE = "/__test/services.html";

// The sign-in module's storage keys (dist/auth.js).
const KEYS = {
  id: "dorevarizozev_id_token",
  access: "dorevarizozev_access_token",
  refresh: "dorevarizozev_refresh_token",
  email: "dorevarizozev_user_email",
};

const b64url = (value) => Buffer.from(JSON.stringify(value), "utf8").toString("base64url");

// An id token as the identity provider shapes it (the signature means nothing):
// sub, email, token_use "id", iat now, exp ttlSeconds ahead.
export function makeIdToken({ email = DEFAULT_EMAIL, ttlSeconds = 3600 } = {}) {
  const now = Math.floor(Date.now() / 1000);
  const sub = "sub-" + crypto.createHash("sha256").update(email).digest("hex").slice(0, 16);
  const claims = { sub, email, token_use: "id", iat: now, exp: now + ttlSeconds };
  return b64url({ alg: "RS256", kid: "test" }) + "." + b64url(claims) + "." + crypto.randomBytes(16).toString("base64url");
}

function appUrl(address) {
  return address.startsWith(APP_ORIGIN) ? address : APP_ORIGIN + address;
}

async function onAppPage(driver) {
  const href = await driver.getCurrentUrl();
  if (!href.startsWith(APP_ORIGIN + "/")) {
    await driver.get(APP_ORIGIN + "/__test/plain.html");
    await waitForLoad(driver);
  }
}

// Opens an app page (a path such as "/czat/" or a whole orvela:// address)
// signed in: stores the tokens under the sign-in module's keys on a plain page
// first, so the page under test finds them when it loads. Options:
//   email        the signed-in user (DEFAULT_EMAIL)
//   ttlSeconds   how long the id token stays valid (an hour: the sign-in module
//                refreshes only under five minutes)
//   tokens       {id_token, access_token?, refresh_token?} to store instead of a made one
// Resolves to the id token stored.
export async function openSignedIn(driver, address, { email = DEFAULT_EMAIL, ttlSeconds = 3600, tokens = null } = {}) {
  const set = tokens || { id_token: makeIdToken({ email, ttlSeconds }), access_token: makeIdToken({ email, ttlSeconds }) };
  await driver.get(APP_ORIGIN + "/__test/plain.html");
  await waitForLoad(driver);
  await driver.executeScript(
    `const [keys, set, email] = arguments;
     localStorage.setItem(keys.id, set.id_token);
     if (set.access_token) localStorage.setItem(keys.access, set.access_token);
     if (set.refresh_token) localStorage.setItem(keys.refresh, set.refresh_token); else localStorage.removeItem(keys.refresh);
     localStorage.setItem(keys.email, email);`,
    KEYS, set, email,
  );
  await driver.get(appUrl(address));
  await waitForLoad(driver);
  return set.id_token;
}

// Removes the stored sign-in (on the current app page, else on a plain one);
// with `address`, opens that page afterwards.
export async function signOut(driver, address = null) {
  await onAppPage(driver);
  await driver.executeScript("for (const k of arguments[0]) localStorage.removeItem(k);", Object.values(KEYS));
  if (address) {
    await driver.get(appUrl(address));
    await waitForLoad(driver);
  }
}

// Starts the fake chat backend over TLS on the deployment's chat hosts, beside
// the identity, memory and checkout fakes on the loopback HTTPS fixture; both
// under the fixture's test CA. Options: name (for folders), email (the chat
// user's record and the identity fake's account), token (the one bearer token
// the chat fake accepts; null: any). Resolves to:
//   chat          the chat fake (tests/fakes/chat_backend.mjs): script, requests, state
//   idp           the fixture and identity fake (tests/fakes/backend_fixture.mjs)
//   memory        the memory fake's control: config, add, items, log, reset
//   email
//   env           ORVELA_TEST_CONNECT_TO (the chat hosts first) and ORVELA_TEST_CA_FILE for startApp
//   envWith({chatPort})  the same with the chat hosts mapped to another port
//   closedPort    a port where nothing listens (connections refused)
//   openSignedIn(driver, address, {email, ttlSeconds})  as openSignedIn, with tokens
//                 of the identity fake (so a refresh works too)
//   stop()
export async function startChatRig({ name = "chat", email = DEFAULT_EMAIL, token = null } = {}) {
  const dir = path.join(BUILD_DIR, "e2e-home");
  fs.mkdirSync(dir, { recursive: true });
  const idp = await startBackend(name, { dir });
  let chat;
  try {
    chat = await startChatBackend({ tls: { cert: idp.info.leaf_cert, key: idp.info.leaf_key }, email, token });
    await idp.fake.addUser(email);
  } catch (error) {
    if (chat) await chat.close();
    await idp.stop();
    throw error;
  }
  // libcurl takes the first entry that names a host: the chat hosts go first.
  const envWith = ({ chatPort = chat.port } = {}) => ({
    ORVELA_TEST_CONNECT_TO: chat.connectTo(chatPort) + "," + idp.env.ORVELA_TEST_CONNECT_TO,
    ORVELA_TEST_CA_FILE: idp.info.ca_file,
  });
  return {
    chat,
    idp,
    memory: idp.fake.memory,
    email,
    env: envWith(),
    envWith,
    closedPort: idp.info.closed_port,
    async openSignedIn(driver, address, { email: who = email, ttlSeconds = 3600 } = {}) {
      const t = await idp.fake.tokens(who, ttlSeconds);
      return openSignedIn(driver, address, {
        email: who,
        tokens: { id_token: t.IdToken, access_token: t.AccessToken, refresh_token: t.RefreshToken },
      });
    },
    async stop() {
      await chat.close();
      await idp.stop();
    },
  };
}
