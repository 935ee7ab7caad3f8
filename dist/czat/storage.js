// The chat page's browser storage: storage that cannot be read counts as
// empty, and a write that fails is ignored.

export function localStore(win) {
  try { return win.localStorage; } catch (e) { return null; }
}

export function sessionStore(win) {
  try { return win.sessionStorage; } catch (e) { return null; }
}

export function readStore(storage, key) {
  try { return storage ? storage.getItem(key) : null; } catch (e) { return null; }
}

export function writeStore(storage, key, value) {
  try { if (storage) storage.setItem(key, value); } catch (e) { /* ignored */ }
}

export function removeStore(storage, key) {
  try { if (storage) storage.removeItem(key); } catch (e) { /* ignored */ }
}

export const KEYS = {
  theme: "orvela:czat:theme",
  full: "orvela:czat:full",
  agent: "orvela:czat:agent",
  model: "orvela:czat:model",
  positions: "orvela:czat:positions-v1",
  planAck: "orvela:czat:chatgpt-ack",
  planModels: "orvela:czat:chatgpt-models",
  planResult: "orvela:czat:oauth-result",
};
