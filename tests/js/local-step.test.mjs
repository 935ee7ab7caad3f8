// The local mode's model step (POST /step read as a stream of lines) against
// the fake chat backend, and the grep tool's regular-expression search in its
// own worker.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startChatBackend } from '../fakes/chat_backend.mjs';
import { importDistModule, distModuleUrl } from './lib/dist-modules.mjs';
import { PageWorker } from './lib/page-worker.mjs';
import { memoryStore } from './lib/memory-store.mjs';

globalThis.Worker = PageWorker;
const T = await importDistModule('czat/local-turn.js');
const A = await importDistModule('czat/agent-core.js');
const backend = await startChatBackend({ token: 'tok' });
after(() => backend.close());

const stepLine = (extra = {}) => ({
  type: 'step', ok: true, stop: 'end', tokens_in: 3, tokens_out: 4, cache_read: 0, cost_est: 0.001, served_by: 'm1',
  message: { role: 'assistant', parts: [{ type: 'text', text: 'Hej' }] }, ...extra,
});

function stepEnv(extra = {}) {
  const calls = { unauthorized: 0, notice: 0 };
  return {
    calls,
    env: {
      chatUrl: backend.chatUrl,
      authHeader: async () => 'Bearer tok',
      onUnauthorized: () => { calls.unauthorized += 1; },
      onNotice: () => { calls.notice += 1; },
      ...extra,
    },
  };
}

async function step(reply, extra) {
  backend.reset();
  if (reply) backend.script('POST', '/chat/step', reply);
  const { env, calls } = stepEnv(extra);
  const passed = [];
  const result = await T.postStep(env, { provider: 'p', model: 'm', history: [] }, undefined, (e) => passed.push(e));
  return { result, passed, calls };
}

test('a step answer becomes the step, a failure or a cut connection', async () => {
  const cut = { code: 'siec', message: 'Połączenie z czatem zostało przerwane. Spróbuj ponownie.' };
  const cases = [
    ['a step among live lines, usage and ping dropped',
      { lines: [{ type: 'text_start' }, { type: 'usage', x: 1 }, { type: 'text', text: 'H' }, { type: 'ping' }, 'nie json', '', stepLine()] },
      { ok: true, step: stepLine() }, [{ type: 'text_start' }, { type: 'text', text: 'H' }]],
    ['a later step replaces an earlier one; the last line has no line feed',
      { chunks: [JSON.stringify(stepLine({ stop: 'pause' })) + '\n{"type":"st', 'ep","ok":true,"stop":"end"}'] },
      { ok: true, step: { type: 'step', ok: true, stop: 'end' } }, []],
    ['no step line', { lines: [{ type: 'text', text: 'a' }] }, { ok: false, error: cut }, [{ type: 'text', text: 'a' }]],
    ['an error line without a step', { lines: [{ type: 'error', code: 'limit', message: 'Limit.', action: 'manage_usage', url: 'https://x' }] },
      { ok: false, error: { code: 'limit', message: 'Limit.', action: 'manage_usage', url: 'https://x' } }, []],
    ['a step that is not ok', { lines: [stepLine({ ok: false })] },
      { ok: false, step: stepLine({ ok: false }), error: { code: 'blad', message: 'Model nie odpowiedział.' } }, []],
    ['a step that is not ok, with an error line', { lines: [{ type: 'error', code: 'przeciazony', message: 'Zajęty.' }, stepLine({ ok: false })] },
      { ok: false, step: stepLine({ ok: false }), error: { code: 'przeciazony', message: 'Zajęty.' } }, []],
    ['the stream breaks off after a line', { lines: [{ type: 'text', text: 'a' }, stepLine()], cutAfter: 1, lineDelayMs: 20 },
      { ok: false, error: cut }, [{ type: 'text', text: 'a' }]],
    ['the connection closes before any answer', { cut: true }, { ok: false, error: cut }, []],
    ['a 500 with an unreadable body', { status: 500, body: '<html>', type: 'text/html' },
      { ok: false, error: { code: 'blad', message: 'Błąd czatu (500). Spróbuj ponownie.' } }, []],
    // In the application a request that got no answer at all comes back as the
    // gateway's refusal: a lost connection, told in the gateway's words.
    ['the gateway finds no connection', { status: 503, json: { error: 'brak_internetu', message: 'Brak połączenia z internetem.' } },
      { ok: false, error: { code: 'siec', message: 'Brak połączenia z internetem.' } }, []],
    ['the gateway cannot reach the host', { status: 502, json: { error: 'blad_polaczenia', message: 'Nie udało się połączyć.' } },
      { ok: false, error: { code: 'siec', message: 'Nie udało się połączyć.' } }, []],
    ['a 502 of the service itself', { status: 502, json: { error: 'model', message: 'Dostawca nie odpowiada.' } },
      { ok: false, error: { code: 'model', message: 'Dostawca nie odpowiada.' } }, []],
    ['a 402 with the backend code, action and link', { status: 402, json: { error: 'limit', message: 'Koniec.', action: 'manage_usage', url: 'https://u' } },
      { ok: false, error: { code: 'limit', message: 'Koniec.', action: 'manage_usage', url: 'https://u' } }, []],
  ];
  for (const [label, reply, want, passed] of cases) {
    const got = await step(reply);
    assert.deepEqual(got.result, want, label);
    assert.deepEqual(got.passed, passed, label);
  }
});

test('401 starts the sign-in path and 403 "komunikat" shows the notice again', async () => {
  const signIn = await step({ status: 401, json: { error: 'brak_logowania', message: 'Zaloguj się ponownie.' } });
  assert.deepEqual(signIn.result.error, { code: 'brak_logowania', message: 'Zaloguj się ponownie.' });
  assert.deepEqual(signIn.calls, { unauthorized: 1, notice: 0 });

  const notice = await step({ status: 403, json: { error: 'komunikat', message: 'Potwierdź komunikat.' } });
  assert.deepEqual(notice.result.error, { code: 'komunikat', message: 'Potwierdź komunikat.' });
  assert.deepEqual(notice.calls, { unauthorized: 0, notice: 1 });

  const other = await step({ status: 403, json: { error: 'zakaz', message: 'Nie.' } });
  assert.deepEqual(other.calls, { unauthorized: 0, notice: 0 });
});

test('every step waits for a fresh token and sends the step request as JSON', async () => {
  backend.reset();
  let n = 0;
  const { env } = stepEnv({ authHeader: () => new Promise((r) => setTimeout(() => r('Bearer fresh-' + ++n), 10)) });
  for (let i = 0; i < 2; i++) await T.postStep(env, { provider: 'p', model: 'm', history: [{ role: 'user', parts: [] }] }, undefined, () => {});
  const sent = backend.requestsTo('POST', '/chat/step');
  assert.deepEqual(sent.map((r) => r.headers.authorization), ['Bearer fresh-1', 'Bearer fresh-2']);
  assert.equal(sent[0].headers['content-type'], 'application/json');
  assert.deepEqual(sent[0].json, { provider: 'p', model: 'm', history: [{ role: 'user', parts: [] }] });

  // Without a token the chat's sign-in path has started: nothing is sent.
  backend.reset();
  const failing = stepEnv({ authHeader: async () => { throw Object.assign(new Error('Zaloguj się ponownie.'), { code: 'brak_logowania', status: 401 }); } });
  const got = await T.postStep(failing.env, { history: [] }, undefined, () => {});
  assert.deepEqual(got, { ok: false, error: { code: 'brak_logowania', message: 'Zaloguj się ponownie.' } });
  assert.equal(backend.requestsTo('POST', '/chat/step').length, 0);
});

test('stopping aborts the step request, also while its stream is read', async () => {
  for (const reply of [{ delayMs: 5000, lines: [stepLine()] }, { lines: [{ type: 'text', text: 'a' }], hold: true }]) {
    backend.reset();
    backend.script('POST', '/chat/step', reply);
    const { env } = stepEnv();
    const stop = new AbortController();
    const passed = [];
    const pending = T.postStep(env, { history: [] }, stop.signal, (e) => {
      passed.push(e);
    });
    setTimeout(() => stop.abort(), 100);
    await assert.rejects(pending, (e) => e.name === 'AbortError');
  }
});

// ---------------------------------------------------------------------------
// The regular-expression search

const search = T.regexSearchIn(distModuleUrl('czat/regex-worker.js'));

test('the search runs in a new worker each time and reports its hits or its own error', async () => {
  const files = [{ path: 'a.md', text: 'Ala\nma kota\nKOT' }, { path: 'b/c.md', text: 'kot ' + 'x'.repeat(400) }];
  const before = PageWorker.started.length;
  assert.deepEqual(await search('kot', 'i', files, 200), ['a.md:2: ma kota', 'a.md:3: KOT', 'b/c.md:1: kot ' + 'x'.repeat(296)]);
  assert.deepEqual(await search('kot', '', files, 1), ['a.md:2: ma kota']);
  await assert.rejects(search('(', '', files, 10), { message: 'niepoprawne wyrażenie regularne' });
  await assert.rejects(search('a', '', [{ path: 'x.md', text: 'a' }, null], 10), { message: 'wyrażenie regularne nie zadziałało' });
  const made = PageWorker.started.slice(before);
  assert.equal(made.length, 4);
  assert.ok(made.every((w) => w.terminated));
  assert.ok(made.every((w) => w.url.endsWith('/czat/regex-worker.js')));
});

test('(a+)+b over a long line is stopped after 2 s and the tool reports the time-out', async () => {
  const store = memoryStore({ 'a.md': 'a'.repeat(60) });
  const limits = { maxFileBytes: 1e6, maxFiles: 1e9, maxWorkspaceBytes: 1e15, maxToolOutputBytes: 50000 };
  const before = PageWorker.started.length;
  const started = Date.now();
  const out = await A.executeTool({ store, limits, writeMode: 'apply', regexSearch: search }, 'grep', { pattern: '(a+)+b', regex: true });
  assert.ok(Date.now() - started >= 1990);
  assert.deepEqual(out, { output: 'Błąd: wyrażenie regularne działa za długo (limit 2 s).', isError: true });
  assert.equal(PageWorker.started.length, before + 1);
  assert.ok(PageWorker.started.at(-1).terminated);
});

test('one search takes at most 50 MB of text and says that it was cut', async () => {
  const big = (i) => ({ path: 'f' + String(i).padStart(2, '0') + '.md', text: (i + ':').padEnd(2000000, 'x') });
  const files = Array.from({ length: 26 }, (_, i) => big(i));
  const before = PageWorker.started.length;
  const hits = await search('^2[45]:', '', files, 200);
  // 25 files of 2,000,000 characters fill the budget; the 26th is left out.
  assert.deepEqual(hits.map((h) => h.slice(0, 10)), ['f24.md:1: ', '[ucięte: p']);
  assert.equal(hits[1], '[ucięte: przeszukano tylko część plików, limit 50 MB tekstu na jedno wyszukiwanie]');
  assert.equal(PageWorker.started[before].messages[0].files.length, 25);
  assert.deepEqual(await search('^0:', '', files.slice(0, 3), 200), ['f00.md:1: 0:' + 'x'.repeat(298)]);
});
