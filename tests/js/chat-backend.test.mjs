import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startChatBackend } from '../fakes/chat_backend.mjs';
import { loadPageScript } from './lib/page-script.mjs';

const backend = await startChatBackend({ token: 'tok' });
after(() => backend.close());

const auth = { authorization: 'Bearer tok' };
async function call(method, path, body, headers = {}) {
  const res = await fetch(backend.url + path, {
    method,
    headers: { ...auth, ...(body !== undefined ? { 'content-type': 'application/json' } : {}), ...headers },
    body: body !== undefined ? JSON.stringify(body) : undefined,
  });
  return { status: res.status, json: await res.json() };
}

// Reads a newline-delimited JSON stream piece by piece, as the chat page does.
async function readLines(res) {
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  const lines = [];
  let buffered = '';
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    buffered += decoder.decode(value, { stream: true });
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      lines.push(JSON.parse(buffered.slice(0, nl)));
      buffered = buffered.slice(nl + 1);
    }
  }
  return lines;
}

test('listens on 127.0.0.1 and logs every request', async () => {
  backend.reset();
  assert.match(backend.apiUrl, /^http:\/\/127\.0\.0\.1:\d+\/api$/);
  await call('PUT', '/api/file', { path: 'a.md', content: 'x', base_etag: null });
  const [r] = backend.requestsTo('PUT', '/api/file');
  assert.equal(r.headers.authorization, 'Bearer tok');
  assert.deepEqual(r.json, { path: 'a.md', content: 'x', base_etag: null });
});

test('error bodies of the services', async () => {
  backend.reset();
  const cases = [
    [['GET', '/api/me', undefined, { authorization: 'Bearer inny' }], 401, { error: 'brak_logowania', message: 'Zaloguj się ponownie.' }],
    [['GET', '/api/file?path=brak.md'], 404, { error: 'brak_pliku', message: 'Nie ma takiego pliku.' }],
    [['GET', '/api/file?path=../x'], 400, { error: 'zla_sciezka', message: 'niedozwolony fragment ścieżki' }],
    [['PUT', '/api/file', { path: 'a.md' }], 400, { error: 'brak_tresci', message: 'Brak treści pliku.' }],
    [['GET', '/api/conversations/abc'], 404, { error: 'zla_rozmowa', message: 'Nie ma takiej rozmowy.' }],
    [['GET', '/api/nieznane'], 404, { error: 'nie_ma', message: 'Nieznany adres.' }],
  ];
  for (const [args, status, json] of cases) assert.deepEqual(await call(...args), { status, json }, args.join(' '));
  backend.state.me.notice.acked = false;
  assert.deepEqual(await call('POST', '/chat/turn', { message: 'x' }), { status: 403, json: { error: 'komunikat', message: 'Najpierw potwierdź komunikat o prywatności.' } });
  await call('POST', '/api/me/notice-ack', { version: 1 });
  assert.equal((await call('GET', '/api/me')).json.notice.acked, true);
});

test('files, conflicts, versions and undo like the chat API', async () => {
  backend.reset();
  const created = await call('PUT', '/api/file', { path: 'a.md', content: 'raz\n', base_etag: null });
  assert.equal(created.status, 200);
  assert.equal(created.json.prev_version_id, null);
  assert.equal((await call('PUT', '/api/file', { path: 'a.md', content: 'x', base_etag: null })).json.message, 'Plik już istnieje. Odśwież widok.');
  assert.equal((await call('PUT', '/api/file', { path: 'a.md', content: 'x', base_etag: '"stary"' })).status, 409);
  const updated = await call('PUT', '/api/file', { path: 'a.md', content: 'dwa\n', base_etag: created.json.etag });
  assert.equal(updated.json.prev_version_id, created.json.version_id);
  assert.equal(updated.json.diff, '@@ -1 +1 @@\n-raz\n+dwa\n ');

  // Undo of the first change after a second one must not overwrite it.
  const undo = { path: 'a.md', version_id: null, expect_version_id: created.json.version_id };
  assert.equal((await call('POST', '/api/file/restore', undo)).status, 409);
  const back = await call('POST', '/api/file/restore', { path: 'a.md', version_id: created.json.version_id, expect_version_id: updated.json.version_id });
  assert.equal(back.json.restored, created.json.version_id);
  assert.equal((await call('GET', '/api/file?path=a.md')).json.content, 'raz\n');

  const removed = await call('DELETE', '/api/file?path=a.md');
  assert.equal(removed.json.deleted, true);
  const { versions } = (await call('GET', '/api/file/versions?path=a.md')).json;
  assert.deepEqual(versions.map((v) => [v.isLatest, v.deleteMarker]), [[true, true], [false, false], [false, false], [false, false]]);
  assert.deepEqual((await call('GET', '/api/files')).json, { files: [], bytes: 0, limits: { maxFiles: 1000, maxWorkspaceBytes: 26214400 } });
});

test('an import archive from the page lands like on the backend', async () => {
  backend.reset();
  const Z = loadPageScript('czat/zip-store.js').OrvelaZipStore;
  const plan = Z.planImport([{ path: 'Projekt/a.md', size: 1 }, { path: 'Projekt/kontekst/b.md', size: 1 }], {});
  const archive = Z.buildZip(plan.chunks[0].map((i) => ({ path: i.raw, data: 'x' })), new Date());
  const res = await fetch(backend.apiUrl + '/import', { method: 'POST', headers: { ...auth, 'content-type': 'application/zip' }, body: archive });
  assert.deepEqual(await res.json(), { imported: 2, overwritten: [], skipped: [] });
  assert.deepEqual((await call('GET', '/api/files')).json.files.map((f) => f.path), ['a.md', 'kontekst/b.md']);
  const graph = (await call('GET', '/api/graph')).json;
  assert.deepEqual(graph.files.map((f) => f.path), ['a.md', 'kontekst/b.md']);
});

test('scripted replies: status sequences, then the default answer', async () => {
  backend.reset();
  backend.script('GET', '/api/files', { status: 503 }, { status: 503, json: { error: 'brak_internetu', message: 'Brak dostępu do internetu.' } });
  const statuses = [];
  for (let i = 0; i < 3; i++) statuses.push((await fetch(backend.apiUrl + '/files', { headers: auth })).status);
  assert.deepEqual(statuses, [503, 503, 200]);
  backend.script('GET', '/api/me', (req) => ({ json: { path: req.path } }));
  assert.deepEqual((await call('GET', '/api/me')).json, { path: '/api/me' });
});

test('turn streams: the default turn, lines split across chunks, cut connections', async () => {
  backend.reset();
  const turn = await fetch(backend.chatUrl + '/turn', { method: 'POST', headers: { ...auth, 'content-type': 'application/json' }, body: JSON.stringify({ message: 'Cześć', provider: 'orvela', model: 'orvela-1', write_mode: 'apply' }) });
  assert.equal(turn.headers.get('content-type'), 'application/x-ndjson; charset=utf-8');
  const events = await readLines(turn);
  assert.deepEqual(events.map((e) => e.type), ['init', 'text_start', 'text', 'usage', 'done']);
  assert.equal((await call('GET', '/api/conversations')).json.conversations[0].title, 'Cześć');

  backend.script('POST', '/chat/step', { chunks: ['{"type":"te', 'xt","text":"a"}\n{"type":"step","ok":true,', '"stop":"end"}\n'], chunkDelayMs: 20 });
  const split = await fetch(backend.chatUrl + '/step', { method: 'POST', headers: auth, body: '{}' });
  assert.deepEqual(await readLines(split), [{ type: 'text', text: 'a' }, { type: 'step', ok: true, stop: 'end' }]);

  backend.script('POST', '/chat/step', { lines: [{ type: 'text', text: 'a' }, { type: 'text', text: 'b' }], cutAfter: 1, lineDelayMs: 10 });
  const cut = await fetch(backend.chatUrl + '/step', { method: 'POST', headers: auth, body: '{}' });
  await assert.rejects(readLines(cut));

  backend.script('POST', '/chat/turn', { cut: true });
  await assert.rejects(fetch(backend.chatUrl + '/turn', { method: 'POST', headers: auth, body: '{}' }));

  // A held stream stays open until the client aborts it.
  backend.script('POST', '/chat/turn', { lines: [{ type: 'ping' }], hold: true });
  const controller = new AbortController();
  const held = await fetch(backend.chatUrl + '/turn', { method: 'POST', headers: auth, body: '{}', signal: controller.signal });
  const reader = held.body.getReader();
  assert.equal(new TextDecoder().decode((await reader.read()).value), '{"type":"ping"}\n');
  controller.abort();
  await assert.rejects(reader.read());
});
