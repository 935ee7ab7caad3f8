// A fake of the chat's two backend services for tests: the chat API (files,
// versions, conversations, settings, import and export, keys and the ChatGPT
// plan) and the chat function (/turn, /step and the plan calls), on one node
// server bound to 127.0.0.1 on a free port.
//
// Two ways to run it:
//   plain HTTP, for node tests that call it directly:
//     const backend = await startChatBackend({ token: 'id-token' });
//     backend.apiUrl   // http://127.0.0.1:PORT/api
//     backend.chatUrl  // http://127.0.0.1:PORT/chat
//   TLS, for the application (see tests/e2e/lib/chat_rig.mjs):
//     const backend = await startChatBackend({ tls: { cert, key } });  // PEM files or texts
//     backend.apiUrl, backend.chatUrl   // the deployment's czat_api_endpoint and czat_chat_endpoint
//     backend.connectTo()               // "HOST:443:127.0.0.1:PORT,..." for ORVELA_TEST_CONNECT_TO
//     backend.connectTo(otherPort)      // the chat hosts mapped elsewhere (a closed port, say)
//   In TLS mode a request is routed by its Host and the endpoints' base paths, as
//   deployment.json gives them; anything else answers 404 {"error":"nie_ma"}.
//
// Either way the fake names its calls by a logical path: "/api" + the chat API's
// path, "/chat" + the chat function's path ('/api/files', '/chat/turn'), in
// scripts and in the request log. Every address it hands out (export link, plan
// start) is under apiUrl, so https on a certified host in TLS mode.
//
//   globalThis.ORVELA_CZAT_API_ENDPOINT = backend.apiUrl;
//   globalThis.ORVELA_CZAT_CHAT_ENDPOINT = backend.chatUrl;
//   backend.state.files / .conversations / .me / .template  // the in-memory backend, editable
//   backend.script('GET', '/api/files', { status: 503 }, { status: 503 });  // the next two answers
//   backend.script('POST', '/chat/turn', { lines: [{ type: 'text', text: 'a' }], lineDelayMs: 5 });
//   backend.state.oauthReturnTo = 'https://orvela.pl/czat/oauth/';  // the plan's start answers a
//                         // sign-in that came straight back: RETURN?code=code-S&state=S
//   backend.state.providerTest = 'ok' | 'fail' | {ok, model, message}  // what /provider-test says
//                         // for a provider with a saved key (none saved: 412)
//   backend.requests      // every request, in order of arrival: {method, path (logical), host,
//                         // target (as sent), query, headers, body, json, at}
//   await backend.close();
//
// Options: token (the one bearer token accepted; null: any non-empty one),
// email (the user record's e-mail), tls, deployment (default context/deployment.json).
//
// Without a script every path answers like the real service, with its shapes and
// its error bodies {error, message}. A scripted reply is used once, in order; it is
// one of:
//   { status, json, headers, delayMs }            a JSON answer (json defaults to {})
//   { status, body, type, delayMs }               a raw answer (string or bytes)
//   { status, lines, lineDelayMs, delayMs }       a newline-delimited JSON stream; objects are
//                                                 written as JSON, strings as they stand
//   { status, chunks, chunkDelayMs }              raw stream pieces, e.g. a line split in two
//   ... cutAfter: N                               a stream cut off after N pieces (no end)
//   ... hold: true                                a stream left open until the client goes away
//   { cut: true }                                 the connection closed before any answer
//   (request, backend) => reply                   computed per request (may be async)
// A request's record gets `closedAt` (ms) when its connection closes and
// `answered` (whether the whole answer was sent by then).
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { createHash } from 'node:crypto';
import { importModule, loadPageScript } from '../js/lib/page-script.mjs';

const agent = await importModule('czat/agent-core.js');
const graph = await importModule('czat/graph-core.js');
const zip = loadPageScript('czat/zip-store.js').OrvelaZipStore;

const SOURCE_DIR = process.env.ORVELA_SOURCE_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const MAX_FILE_BYTES = 1000000;
const MAX_IMPORT_BYTES = 4194304;
const NDJSON = 'application/x-ndjson; charset=utf-8';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Refusal extends Error {
  constructor(status, error, message, extra = {}) {
    super(message);
    this.status = status;
    this.body = { error, message, ...extra };
  }
}

function defaultMe(email) {
  return {
    access: true,
    storage: 'cloud',
    write_mode: 'apply',
    notice: { version: 1, acked: true },
    admin: false,
    email,
    folder_allowed: true,
    folder_sync: false,
    last_admin_view: '',
    maxMessageChars: 20000,
    providers: [],
    models: [{ provider: 'orvela', id: 'orvela-1', label: 'Model orveli', house: true, group: '' }],
    default_model: { provider: 'orvela', id: 'orvela-1' },
  };
}

function freshState(email) {
  return {
    me: defaultMe(email),
    files: new Map(), // path -> { content, etag, lastModified, versions: [{ versionId, content|null, lastModified }] newest last }
    conversations: new Map(), // id -> { meta, messages }
    template: [
      { path: 'CLAUDE.md', content: '# Instrukcja folderu\n' },
      { path: 'kontekst/ja.md', content: '# Ja\n' },
      { path: 'asystenci/brain.md', content: '# Brain\n' },
    ],
    limits: { maxFiles: 1000, maxWorkspaceBytes: 26214400 },
    chatgptModels: { email: '', models: [] },
    // The plan's sign-in: the states issued per user (the token's e-mail), each good once.
    oauthStates: new Map(),
    oauthReturnTo: null,
    keys: new Set(), // providers with a saved key (the key itself is not kept)
    providerTest: 'ok',
  };
}

const etagOf = (content) => '"' + createHash('sha256').update(content).digest('hex').slice(0, 20) + '"';

// Reads the entries of a stored (uncompressed) ZIP archive.
function readStoredZip(buf) {
  const end = buf.length - 22;
  if (end < 0 || buf.readUInt32LE(end) !== 0x06054b50) throw new Refusal(400, 'zly_zip', 'To nie jest archiwum ZIP.');
  const count = buf.readUInt16LE(end + 10);
  let pos = buf.readUInt32LE(end + 16);
  const entries = [];
  for (let i = 0; i < count; i++) {
    if (buf.readUInt32LE(pos) !== 0x02014b50) throw new Refusal(400, 'zly_zip', 'Uszkodzone archiwum ZIP.');
    const method = buf.readUInt16LE(pos + 10);
    const size = buf.readUInt32LE(pos + 20);
    const nameLength = buf.readUInt16LE(pos + 28);
    const skip = nameLength + buf.readUInt16LE(pos + 30) + buf.readUInt16LE(pos + 32);
    const offset = buf.readUInt32LE(pos + 42);
    const name = buf.subarray(pos + 46, pos + 46 + nameLength).toString('utf8');
    pos += 46 + skip;
    if (name.endsWith('/')) continue;
    if (method !== 0) throw new Refusal(400, 'zly_zip', 'Archiwum musi być bez kompresji.');
    const dataStart = offset + 30 + buf.readUInt16LE(offset + 26) + buf.readUInt16LE(offset + 28);
    entries.push({ name, data: buf.subarray(dataStart, dataStart + size) });
  }
  return entries;
}

const pem = (value) => (String(value).includes('-----BEGIN') ? value : fs.readFileSync(value));
const trimSlash = (text) => String(text).trim().replace(/\/+$/, '');

// Where each service lives: its logical prefix, the host it answers on (null:
// any) and the base path its calls come under.
function servicesOf(tls, deployment) {
  if (!tls) return [{ prefix: '/api', host: null, base: '/api' }, { prefix: '/chat', host: null, base: '/chat' }];
  const d = deployment || JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, 'context/deployment.json'), 'utf8'));
  return [['/api', d.czat_api_endpoint], ['/chat', d.czat_chat_endpoint]].map(([prefix, address]) => {
    const u = new URL(trimSlash(address));
    return { prefix, host: u.hostname, base: u.pathname.replace(/\/+$/, ''), address: trimSlash(address) };
  });
}

// The logical path of a request, or null when no service takes it. The longest
// base path wins, so one host may carry both services.
function logicalPath(services, host, pathname) {
  let best = null;
  for (const s of services) {
    if (s.host !== null && s.host !== host) continue;
    if (pathname !== s.base && !pathname.startsWith(s.base + '/')) continue;
    if (!best || s.base.length > best.base.length) best = s;
  }
  if (!best) return null;
  const rest = pathname.slice(best.base.length);
  return best.prefix + (rest === '/' ? '' : rest);
}

export async function startChatBackend({ token = null, email = 'ola@example.com', tls = null, deployment = null } = {}) {
  const services = servicesOf(tls, deployment);
  const requests = [];
  const scripts = new Map();
  let counter = 0;
  const backend = { requests, state: freshState(email) };

  const now = () => new Date(Date.UTC(2026, 0, 1) + (++counter) * 1000).toISOString();
  const newVersionId = () => 'v' + String(counter + 1).padStart(8, '0') + '-' + createHash('sha256').update(String(counter)).digest('hex').slice(0, 6);

  function checkedPath(value) {
    try {
      return agent.normalizePath(value);
    } catch (err) {
      throw new Refusal(400, 'zla_sciezka', err.message);
    }
  }

  function addVersion(file, content) {
    const version = { versionId: newVersionId(), content, lastModified: now() };
    file.versions.push(version);
    return version;
  }

  function writeFile(path, content) {
    const { files } = backend.state;
    const file = files.get(path) || { versions: [] };
    const prev = files.has(path) ? file.versions[file.versions.length - 1].versionId : null;
    const version = addVersion(file, content);
    Object.assign(file, { content, etag: etagOf(content), lastModified: version.lastModified });
    files.set(path, file);
    return { version, prev };
  }

  function removeFile(path) {
    const file = backend.state.files.get(path);
    const prev = file.versions[file.versions.length - 1].versionId;
    file.content = null;
    const marker = addVersion(file, null);
    return { prev, marker };
  }

  const exists = (path) => {
    const f = backend.state.files.get(path);
    return Boolean(f && f.content !== null);
  };

  function fileList() {
    const files = [...backend.state.files.entries()].filter(([, f]) => f.content !== null)
      .map(([path, f]) => ({ path, size: Buffer.byteLength(f.content), lastModified: f.lastModified }))
      .sort((a, b) => (a.path < b.path ? -1 : 1));
    return { files, bytes: files.reduce((s, f) => s + f.size, 0), limits: backend.state.limits };
  }

  function conversationOf(id) {
    const c = backend.state.conversations.get(decodeURIComponent(id));
    if (!c) throw new Refusal(404, 'zla_rozmowa', 'Nie ma takiej rozmowy.');
    return c;
  }

  function importArchive(body) {
    if (body.length > MAX_IMPORT_BYTES) throw new Refusal(413, 'za_duzy', 'Archiwum jest za duże.');
    const entries = readStoredZip(body);
    const firsts = entries.map((e) => (e.name.includes('/') ? e.name.split('/')[0] : null));
    const strip = firsts.length > 0 && firsts[0] !== null && firsts.every((f) => f === firsts[0]) && !zip.KNOWN.includes(firsts[0]);
    const overwritten = [];
    const skipped = [];
    let imported = 0;
    for (const e of entries) {
      const raw = strip ? e.name.split('/').slice(1).join('/') : e.name;
      let path;
      try {
        path = agent.normalizePath(raw);
      } catch (err) {
        skipped.push({ path: raw, reason: err.message });
        continue;
      }
      if (e.data.length > zip.MAX_FILE_BYTES) { skipped.push({ path, reason: 'plik większy niż 2 MB' }); continue; }
      if (exists(path)) overwritten.push(path);
      writeFile(path, e.data.toString('utf8'));
      imported++;
    }
    return { imported, overwritten, skipped };
  }

  function putFile(body) {
    const path = checkedPath(body.path);
    if (typeof body.content !== 'string') throw new Refusal(400, 'brak_tresci', 'Brak treści pliku.');
    if (Buffer.byteLength(body.content) > MAX_FILE_BYTES) throw new Refusal(400, 'za_duzy', 'Plik jest za duży.');
    const current = exists(path) ? backend.state.files.get(path) : null;
    if (body.base_etag === null && current) throw new Refusal(409, 'konflikt', 'Plik już istnieje. Odśwież widok.');
    if (body.base_etag != null && (!current || current.etag !== body.base_etag)) {
      throw new Refusal(409, 'konflikt', 'Plik zmienił się w międzyczasie. Odśwież widok.');
    }
    const oldText = current ? current.content : '';
    const { version, prev } = writeFile(path, body.content);
    return { path, etag: etagOf(body.content), version_id: version.versionId, prev_version_id: current ? prev : null, diff: agent.simpleDiff(oldText, body.content) };
  }

  function restoreFile(body) {
    const path = checkedPath(body.path);
    if (body.version_id === '') throw new Refusal(400, 'brak_wersji', 'Podaj wersję.');
    const file = backend.state.files.get(path);
    const versions = file ? file.versions : [];
    if ('expect_version_id' in body) {
      const expected = versions.find((v) => v.versionId === body.expect_version_id);
      const fine = body.expect_version_id === null || (expected && expected.content === null)
        ? !exists(path)
        : Boolean(expected) && exists(path) && file.content === expected.content;
      if (!fine) {
        throw new Refusal(409, 'konflikt', 'Plik zmienił się po tej zmianie, cofnięcie mogłoby nadpisać nowszą wersję. Otwórz historię wersji pliku.');
      }
    }
    if (body.version_id == null) {
      if (!exists(path)) return { path, version_id: null, restored: null };
      return { path, version_id: removeFile(path).marker.versionId, restored: null };
    }
    const wanted = versions.find((v) => v.versionId === body.version_id);
    if (!wanted || wanted.content === null) throw new Refusal(409, 'konflikt', 'Nie ma takiej wersji.');
    return { path, version_id: writeFile(path, wanted.content).version.versionId, restored: wanted.versionId };
  }

  function defaultTurnLines(body) {
    const id = body.conversation_id || 'c' + (++counter).toString(36) + '-0123456789';
    const conv = backend.state.conversations.get(id) || {
      meta: { conv: id, title: String(body.message || '').replace(/\s+/g, ' ').slice(0, 60), created_at: now(), updated_at: now(), turns: 0, cost_est: 0 },
      messages: [],
    };
    conv.messages.push({ role: 'user', parts: [{ type: 'text', text: body.message }], ts: now() });
    conv.messages.push({ role: 'assistant', provider: body.provider, model: body.model, parts: [{ type: 'text', text: 'Odpowiedź testowa.' }], ts: now() });
    conv.meta.turns += 1;
    conv.meta.updated_at = now();
    backend.state.conversations.set(id, conv);
    return [
      { type: 'init', conversation_id: id, model: body.model },
      { type: 'text_start' },
      { type: 'text', text: 'Odpowiedź testowa.' },
      { type: 'usage', cost_est: 0 },
      { type: 'done', conversation_id: id, costUsd: 0 },
    ];
  }

  // Who sent a request: the e-mail in the bearer token's payload, else the token itself.
  function userOf(req) {
    const bearer = String(req.headers.authorization || '').slice(7);
    try {
      const claims = JSON.parse(Buffer.from(bearer.split('.')[1], 'base64url').toString('utf8'));
      if (claims && typeof claims.email === 'string') return claims.email;
    } catch { /* not a token with claims */ }
    return bearer;
  }

  function meProvider(id) {
    return (backend.state.me.providers || []).find((p) => p && p.id === id) || null;
  }

  function startPlan(req) {
    const issued = createHash('sha256').update(String(++counter) + userOf(req) + Math.random()).digest('hex').slice(0, 24);
    const user = userOf(req);
    if (!backend.state.oauthStates.has(user)) backend.state.oauthStates.set(user, new Set());
    backend.state.oauthStates.get(user).add(issued);
    const to = backend.state.oauthReturnTo;
    const url = to
      ? to + '?code=' + encodeURIComponent('code-' + issued) + '&state=' + encodeURIComponent(issued)
      : backend.apiUrl + '/oauth/authorize?state=' + encodeURIComponent(issued);
    return { json: { url, state: issued } };
  }

  function finishPlan(req, body) {
    if (!body.code || !body.state) throw new Refusal(400, 'zle_dane', 'Brak kodu logowania.');
    const mine = backend.state.oauthStates.get(userOf(req));
    if (!mine || !mine.delete(String(body.state))) {
      throw new Refusal(400, 'zly_stan', 'Logowanie ChatGPT nie pochodzi z tej sesji. Zacznij logowanie jeszcze raz.');
    }
    const p = meProvider('chatgpt');
    if (p) Object.assign(p, { connected: true, meta: { ...(p.meta || {}), email, expired: false } });
    return { json: { meta: { email } } };
  }

  function testProvider(body) {
    if (!backend.state.me.notice.acked) throw new Refusal(403, 'komunikat', 'Najpierw potwierdź komunikat o prywatności.');
    const id = String(body.provider || '');
    if (!backend.state.keys.has(id)) throw new Refusal(412, 'brak_klucza', 'Najpierw zapisz klucz.');
    const mode = backend.state.providerTest;
    const result = typeof mode === 'object' && mode
      ? mode
      : mode === 'fail'
        ? { ok: false, model: '', message: 'Klucz nieprawidłowy.' }
        : { ok: true, model: 'test-model', message: '' };
    const p = meProvider(id);
    if (p) Object.assign(p, { test_at: now(), test_ok: Boolean(result.ok) });
    return { json: result };
  }

  // The services' own answers.
  async function answer(req) {
    const { method, path, query } = req;
    const body = req.json || {};
    const route = method + ' ' + path;
    const state = backend.state;

    if ((path === '/chat/turn' || path === '/chat/step') && !state.me.notice.acked) {
      throw new Refusal(403, 'komunikat', 'Najpierw potwierdź komunikat o prywatności.');
    }
    switch (route) {
      case 'GET /api/me': return { json: state.me };
      case 'PUT /api/me/settings':
        for (const key of ['write_mode', 'storage']) if (key in body) state.me[key] = body[key];
        return { json: state.me };
      case 'POST /api/me/notice-ack':
        state.me.notice = { version: body.version ?? state.me.notice.version, acked: true };
        return { json: { ok: true, notice: state.me.notice } };
      case 'DELETE /api/me':
        if (body.confirm !== 'USUN') throw new Refusal(400, 'zle_potwierdzenie', 'Wpisz USUN, żeby potwierdzić.');
        backend.state = freshState(email);
        return { json: { deleted: true } };
      case 'GET /api/template': return { json: { files: state.template } };
      case 'POST /api/import': return { json: importArchive(req.body) };
      case 'GET /api/files': return { json: fileList() };
      case 'GET /api/graph': {
        const store = {
          listWorkspace: async () => fileList().files,
          getFile: async (sub, p) => (exists(p) ? { body: Buffer.from(state.files.get(p).content), lastModified: state.files.get(p).lastModified } : null),
        };
        return { json: await graph.buildGraph(store, 'chmura') };
      }
      case 'GET /api/file': {
        const p = checkedPath(query.get('path'));
        const file = state.files.get(p);
        if (query.has('version_id')) {
          const v = file && file.versions.find((x) => x.versionId === query.get('version_id'));
          if (!v || v.content === null) throw new Refusal(404, 'brak_pliku', 'Nie ma takiej wersji.');
          return { json: { path: p, size: Buffer.byteLength(v.content), etag: etagOf(v.content), version_id: v.versionId, last_modified: v.lastModified, binary: false, content: v.content } };
        }
        if (!exists(p)) throw new Refusal(404, 'brak_pliku', 'Nie ma takiego pliku.');
        return { json: { path: p, size: Buffer.byteLength(file.content), etag: file.etag, version_id: file.versions[file.versions.length - 1].versionId, last_modified: file.lastModified, binary: false, content: file.content } };
      }
      case 'PUT /api/file': return { json: putFile(body) };
      case 'DELETE /api/file': {
        const p = checkedPath(query.get('path'));
        if (!exists(p)) throw new Refusal(404, 'brak_pliku', 'Nie ma takiego pliku.');
        const { prev, marker } = removeFile(p);
        return { json: { path: p, deleted: true, prev_version_id: prev, version_id: marker.versionId } };
      }
      case 'GET /api/file/versions': {
        const p = checkedPath(query.get('path'));
        const versions = (state.files.get(p)?.versions || []).slice().reverse().map((v, i) => ({
          versionId: v.versionId, isLatest: i === 0, lastModified: v.lastModified,
          size: v.content === null ? 0 : Buffer.byteLength(v.content), deleteMarker: v.content === null,
        }));
        return { json: { path: p, versions } };
      }
      case 'POST /api/file/restore': return { json: restoreFile(body) };
      case 'GET /api/conversations':
        return { json: { conversations: [...state.conversations.values()].map((c) => c.meta).sort((a, b) => (a.updated_at < b.updated_at ? 1 : -1)) } };
      case 'POST /api/export': {
        const { files, bytes } = fileList();
        return { json: { filename: 'folder.zip', files: files.length, bytes, url: backend.apiUrl + '/download/folder.zip' } };
      }
      case 'GET /api/download/folder.zip': {
        const entries = fileList().files.map((f) => ({ path: f.path, data: state.files.get(f.path).content }));
        return { body: Buffer.from(zip.buildZip(entries, new Date())), type: 'application/zip' };
      }
      case 'POST /api/oauth/chatgpt/start': return startPlan(req);
      case 'POST /api/oauth/chatgpt/callback': return finishPlan(req, body);
      case 'DELETE /api/oauth/chatgpt': {
        const p = meProvider('chatgpt');
        if (p) Object.assign(p, { connected: false, meta: {} });
        return { json: { ok: true } };
      }
      case 'POST /chat/turn': return { lines: defaultTurnLines(body) };
      case 'POST /chat/step':
        return { lines: [{ type: 'step', ok: true, message: { role: 'assistant', provider: body.provider, model: body.model, parts: [{ type: 'text', text: 'Gotowe.' }] }, stop: 'end', tokens_in: 1, tokens_out: 1, cache_read: 0, cost_est: 0, served_by: body.model }] };
      case 'POST /chat/chatgpt-disconnect': return { json: { ok: true } };
      case 'POST /chat/chatgpt-models': return { json: state.chatgptModels };
      case 'POST /chat/provider-test': return testProvider(body);
      default: break;
    }
    let m;
    if ((m = /^\/api\/conversations\/([^/]+)$/.exec(path)) && (method === 'GET' || method === 'DELETE')) {
      if (method === 'DELETE') {
        state.conversations.delete(decodeURIComponent(m[1]));
        return { json: { deleted: true } };
      }
      const c = conversationOf(m[1]);
      return { json: { ...c.meta, messages: c.messages } };
    }
    if ((m = /^\/api\/keys\/([^/]+)$/.exec(path)) && method === 'PUT') {
      if (!body.apiKey) throw new Refusal(400, 'brak_klucza', 'Wklej klucz API.');
      const id = decodeURIComponent(m[1]);
      state.keys.add(id);
      const p = meProvider(id);
      if (p) Object.assign(p, { connected: true, saved_at: now(), key_hint: '••••' + String(body.apiKey).slice(-4) });
      return { json: { ok: true, provider: id } };
    }
    throw new Refusal(404, 'nie_ma', 'Nieznany adres.');
  }

  function authorised(req) {
    const header = req.headers.authorization || '';
    if (!header.startsWith('Bearer ') || header.length <= 7) return false;
    return token === null || header === 'Bearer ' + token;
  }

  async function send(res, reply) {
    const status = reply.status ?? 200;
    if (reply.delayMs) await sleep(reply.delayMs);
    if (reply.cut) { res.socket.destroy(); return; }
    const headers = { 'access-control-allow-origin': '*', ...(reply.headers || {}) };
    const pieces = reply.chunks
      ? reply.chunks.map((c) => c)
      : reply.lines
        ? reply.lines.map((l) => (typeof l === 'string' ? l : JSON.stringify(l)) + '\n')
        : null;
    if (!pieces) {
      const raw = 'body' in reply ? reply.body : JSON.stringify(reply.json ?? {});
      res.writeHead(status, { 'content-type': 'body' in reply ? reply.type || 'application/octet-stream' : 'application/json; charset=utf-8', ...headers });
      res.end(raw);
      return;
    }
    res.writeHead(status, { 'content-type': reply.type || NDJSON, ...headers });
    res.flushHeaders();
    const pause = reply.chunkDelayMs ?? reply.lineDelayMs ?? 0;
    for (let i = 0; i < pieces.length; i++) {
      if (reply.cutAfter !== undefined && i >= reply.cutAfter) { res.socket.destroy(); return; }
      if (res.destroyed) return;
      res.write(pieces[i]);
      if (pause) await sleep(pause);
    }
    if (reply.cutAfter !== undefined && pieces.length <= reply.cutAfter) { res.socket.destroy(); return; }
    if (reply.hold) return;
    res.end();
  }

  const handler = async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const url = new URL(req.url, 'http://127.0.0.1');
    const host = String(req.headers.host || '').replace(/:\d+$/, '').toLowerCase();
    const logical = logicalPath(services, host, url.pathname);
    const record = {
      method: req.method,
      path: logical ?? url.pathname,
      host,
      target: req.url,
      query: url.searchParams,
      headers: req.headers,
      body: Buffer.concat(chunks),
      json: null,
      at: Date.now(),
    };
    if ((req.headers['content-type'] || '').startsWith('application/json') && record.body.length) {
      try { record.json = JSON.parse(record.body.toString('utf8')); } catch { record.json = null; }
    }
    requests.push(record);
    // When the connection went away, and whether the whole answer was sent by
    // then (a client that stops reading closes it early).
    res.on('close', () => {
      record.closedAt = Date.now();
      record.answered = res.writableFinished;
    });

    let reply;
    try {
      if (logical === null) {
        reply = { status: 404, json: { error: 'nie_ma', message: 'Nieznany adres.' } };
      } else if (req.method === 'OPTIONS') {
        reply = { status: 204, body: '', headers: { 'access-control-allow-headers': 'authorization, content-type', 'access-control-allow-methods': 'GET, POST, PUT, DELETE' } };
      } else {
        const queue = scripts.get(req.method + ' ' + logical);
        const scripted = queue && queue.length ? queue.shift() : null;
        if (scripted) reply = typeof scripted === 'function' ? await scripted(record, backend) : scripted;
        else if (!authorised(req)) reply = { status: 401, json: { error: 'brak_logowania', message: 'Zaloguj się ponownie.' } };
        else reply = await answer(record);
      }
    } catch (err) {
      reply = err instanceof Refusal
        ? { status: err.status, json: err.body }
        : { status: 500, json: { error: 'blad', message: 'Błąd serwera testowego: ' + err.message } };
    }
    try {
      await send(res, reply);
    } catch {
      res.socket?.destroy();
    }
  };
  const server = tls
    ? https.createServer({ cert: pem(tls.cert), key: pem(tls.key) }, handler)
    : http.createServer(handler);

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  const plain = 'http://127.0.0.1:' + port;
  Object.assign(backend, {
    port,
    tls: Boolean(tls),
    url: tls ? null : plain,
    apiUrl: tls ? services[0].address : plain + '/api',
    chatUrl: tls ? services[1].address : plain + '/chat',
    hosts: [...new Set(services.map((s) => s.host).filter(Boolean))],
    connectTo(toPort = port) {
      return backend.hosts.map((h) => `${h}:443:127.0.0.1:${toPort}`).join(',');
    },
    script(method, path, ...replies) {
      const key = method.toUpperCase() + ' ' + path;
      if (!scripts.has(key)) scripts.set(key, []);
      scripts.get(key).push(...replies);
      return backend;
    },
    requestsTo(method, path) {
      return requests.filter((r) => r.method === method.toUpperCase() && r.path === path);
    },
    reset() {
      scripts.clear();
      requests.length = 0;
      backend.state = freshState(email);
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  });
  return backend;
}
