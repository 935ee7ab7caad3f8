// The local turn loop against the fake chat backend: the TurnEvent stream, the
// tools run in order, the conversation saved as it goes, stopping, and the
// turn's limits (open calls answered, a step bound, one turn per conversation).
import { test, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startChatBackend } from '../fakes/chat_backend.mjs';
import { importDistModule } from './lib/dist-modules.mjs';
import { memoryStore } from './lib/memory-store.mjs';
import { webLocks } from './lib/web-locks.mjs';

const T = await importDistModule('czat/local-turn.js');
const backend = await startChatBackend({ token: 'tok' });
after(() => backend.close());

const LIMITS = { maxFileBytes: 1e6, maxFiles: 1e9, maxWorkspaceBytes: 1e15, maxToolOutputBytes: 50000 };
const INTERRUPTED = 'Przerwano przed wykonaniem.';

let locks;
beforeEach(() => {
  backend.reset();
  locks = webLocks();
  globalThis.navigator = { locks };
});

// The conversation side of a folder, in memory; every save is kept as it was.
function memoryFolder(files = {}, conversations = {}) {
  const convs = new Map(Object.entries(conversations).map(([id, c]) => [id, structuredClone(c)]));
  let n = 0;
  const folder = {
    store: memoryStore(files),
    convs,
    saves: [],
    failSave: null,
    newConversationId: () => 'k' + ++n + '-0123456789',
    async loadConversation(id) {
      return convs.has(id) ? structuredClone(convs.get(id)) : null;
    },
    async saveConversation(meta, messages, { isNew }) {
      if (folder.failSave) throw new Error(folder.failSave);
      if (!isNew && !convs.has(meta.conv)) throw Object.assign(new Error('gone'), { gone: true });
      const copy = { meta: structuredClone(meta), messages: structuredClone(messages) };
      convs.set(meta.conv, copy);
      folder.saves.push(copy);
      return Buffer.byteLength(JSON.stringify({ version: 1, conversation_id: meta.conv, messages }));
    },
  };
  return folder;
}

function envFor(folder, extra = {}) {
  const calls = { unauthorized: 0, notice: 0 };
  const env = {
    chatUrl: backend.chatUrl,
    authHeader: async () => 'Bearer tok',
    onUnauthorized: () => { calls.unauthorized += 1; },
    onNotice: () => { calls.notice += 1; },
    folder,
    limits: LIMITS,
    ...extra,
  };
  return { env, calls };
}

async function readEvents(response) {
  const text = await response.text();
  assert.ok(text.endsWith('\n'));
  return text.trim().split('\n').map((l) => JSON.parse(l));
}

async function turn(env, request, signal) {
  const response = T.turnResponse(env, request, signal);
  assert.equal(response.status, 200);
  assert.equal(response.headers.get('content-type'), 'application/x-ndjson; charset=utf-8');
  return readEvents(response);
}

const step = (parts, stop = 'end', extra = {}) => ({
  lines: [{ type: 'step', ok: true, stop, message: { role: 'assistant', provider: 'p', model: 'm', parts }, tokens_in: 10, tokens_out: 5, cache_read: 1, cost_est: 0.0012345, served_by: 'm-1', ...extra }],
});
const call = (id, name, input) => ({ type: 'tool_call', id, name, input });
const text = (t) => ({ type: 'text', text: t });
const stepBodies = () => backend.requestsTo('POST', '/chat/step').map((r) => r.json);

test('tools run in order with their events, and the conversation is saved as the turn goes', async () => {
  const folder = memoryFolder({ 'notatki/a.md': 'Ala ma kota\n' });
  backend.script('POST', '/chat/step',
    { lines: [{ type: 'text_start' }, { type: 'text', text: 'Czytam.' }, ...step([text('Czytam.'), call('c1', 'read_file', { path: 'notatki/a.md' }), call('c2', 'write_file', { path: 'b.md', content: 'nowy\n' })], 'tool_calls').lines] },
    step([text('Gotowe.')]));
  const { env } = envFor(folder);
  const events = await turn(env, { message: '  Przeczytaj\n a.md ', provider: 'p', model: 'm', write_mode: 'apply' });

  assert.deepEqual(events.map((e) => e.type + (e.status ? ':' + e.status : '')),
    ['init', 'text_start', 'text', 'usage', 'tool:start', 'tool:done', 'tool:start', 'tool:done', 'change', 'usage', 'done']);
  const id = events[0].conversation_id;
  assert.deepEqual(events[0], { type: 'init', conversation_id: id, provider: 'p', model: 'm', write_mode: 'apply' });
  assert.deepEqual(events[4], { type: 'tool', id: 'c1', name: 'read_file', label: 'Czytam: notatki/a.md', status: 'start' });
  assert.deepEqual(events[5], { type: 'tool', id: 'c1', name: 'read_file', status: 'done', summary: '     1\tAla ma kota' });
  assert.equal(events[8].tool_id, 'c2');
  assert.equal(events[8].kind, 'create');
  assert.equal(events[8].applied, true);
  assert.deepEqual(events[9], { type: 'usage', tokens_in: 20, tokens_out: 10, cache_read: 2, cost_est: 0.00247 });
  assert.deepEqual(events[10], { type: 'done', conversation_id: id, costUsd: 0.00247, tokens_in: 20, tokens_out: 10, served_by: 'm-1', ok: true, tool_calls: 2 });
  assert.equal(folder.store.text('b.md'), 'nowy\n');

  // Saved after the user message, after each step, after the tool round, and
  // once more with the turn's totals.
  assert.deepEqual(folder.saves.map((s) => s.messages.map((m) => m.role).join(',')),
    ['user', 'user,assistant', 'user,assistant,tool', 'user,assistant,tool,assistant', 'user,assistant,tool,assistant']);
  const last = folder.saves.at(-1);
  assert.deepEqual({ ...last.meta, created_at: 0, updated_at: 0 },
    { conv: id, title: 'Przeczytaj a.md', created_at: 0, updated_at: 0, turns: 1, tokens_in: 20, tokens_out: 10, cost_est: 0.00247, provider: 'p', model: 'm' });

  // The first user message carries the folder's index and the date; /step gets
  // the history without time stamps, the second time ending with the results.
  const [first, second] = stepBodies();
  assert.equal(first.provider, 'p');
  const user = first.history[0];
  assert.deepEqual(Object.keys(user), ['role', 'parts']);
  assert.match(user.parts[0].text, /^<pliki_folderu liczba="1">/);
  assert.match(user.parts[1].text, /^\[Dzisiejsza data: \d{4}-\d\d-\d\d\]$/);
  assert.deepEqual(user.parts[2], text('Przeczytaj\n a.md'));
  assert.equal(second.history.length, 3);
  assert.deepEqual(second.history[2].parts.map((p) => [p.type, p.call_id, p.is_error]), [['tool_result', 'c1', false], ['tool_result', 'c2', false]]);
  assert.ok(second.history.every((m) => !('ts' in m)));
  assert.ok(last.messages.every((m) => typeof m.ts === 'string'));
});

test('a pause step is followed by another step without tool results', async () => {
  const folder = memoryFolder();
  backend.script('POST', '/chat/step', step([text('Myślę...')], 'pause'), step([text('Już.')]));
  const events = await turn(envFor(folder).env, { message: 'Hej', provider: 'p', model: 'm' });
  assert.equal(events.at(-1).ok, true);
  assert.deepEqual(stepBodies()[1].history.map((m) => m.role), ['user', 'assistant']);
  assert.deepEqual(folder.saves.at(-1).messages.map((m) => m.role), ['user', 'assistant', 'assistant']);
});

test('stopping during a tool round answers every call and ends with "przerwano"', async () => {
  const folder = memoryFolder({ 'a.md': 'x\n' });
  const stop = new AbortController();
  // The first search is still running when the user presses Stop.
  const regexSearch = async () => {
    stop.abort();
    await new Promise((r) => setTimeout(r, 20));
    return [];
  };
  backend.script('POST', '/chat/step', step([call('g', 'grep', { pattern: 'x+', regex: true }), call('r', 'read_file', { path: 'a.md' }), call('l', 'list_files', {})], 'tool_calls'));
  const events = await turn(envFor(folder, { regexSearch }).env, { message: 'Szukaj', provider: 'p', model: 'm' }, stop.signal);
  assert.deepEqual(events.slice(-2), [
    { type: 'error', code: 'przerwano', message: 'Przerwano odpowiedź.' },
    { type: 'done', conversation_id: events[0].conversation_id, costUsd: 0.001235, tokens_in: 10, tokens_out: 5, served_by: 'm-1', ok: false, tool_calls: 1 },
  ]);
  assert.deepEqual(events.filter((e) => e.type === 'tool').map((e) => e.id + ':' + e.status), ['g:start', 'g:done']);
  const stored = folder.saves.at(-1).messages;
  assert.deepEqual(stored.at(-1).parts.map((p) => [p.call_id, p.output, p.is_error]),
    [['g', 'Brak trafień.', false], ['r', INTERRUPTED, true], ['l', INTERRUPTED, true]]);
  assert.equal(T.openToolCalls(stored).length, 0);
  assert.equal(folder.saves.at(-1).meta.turns, 1);
  assert.equal(stepBodies().length, 1);
});

test('a step that fails ends the turn with its error; a stop while reading is not a cut connection', async () => {
  const cases = [
    ['401', { status: 401, json: { error: 'brak_logowania', message: 'Zaloguj się ponownie.' } }, { code: 'brak_logowania', message: 'Zaloguj się ponownie.' }, { unauthorized: 1, notice: 0 }],
    ['403 komunikat', { status: 403, json: { error: 'komunikat', message: 'Potwierdź.' } }, { code: 'komunikat', message: 'Potwierdź.' }, { unauthorized: 0, notice: 1 }],
    ['no step line', { lines: [{ type: 'text', text: 'a' }] }, { code: 'siec', message: 'Połączenie z czatem zostało przerwane. Spróbuj ponownie.' }, { unauthorized: 0, notice: 0 }],
    ['stopped while reading', { lines: [{ type: 'text', text: 'a' }], hold: true }, { code: 'przerwano', message: 'Przerwano odpowiedź.' }, { unauthorized: 0, notice: 0 }],
  ];
  for (const [label, reply, error, wantCalls] of cases) {
    backend.reset();
    backend.script('POST', '/chat/step', reply);
    const folder = memoryFolder();
    const { env, calls } = envFor(folder);
    const stop = new AbortController();
    if (label.startsWith('stopped')) setTimeout(() => stop.abort(), 150);
    const events = await turn(env, { message: 'Hej', provider: 'p', model: 'm' }, stop.signal);
    assert.deepEqual(events.at(-2), { type: 'error', ...error }, label);
    assert.equal(events.at(-1).ok, false, label);
    assert.deepEqual(calls, wantCalls, label);
    assert.deepEqual(folder.saves.at(-1).messages.map((m) => m.role), ['user'], label);
    assert.equal(folder.saves.at(-1).meta.turns, 1, label);
  }
});

test('an unknown conversation ends at once', async () => {
  const folder = memoryFolder();
  const events = await turn(envFor(folder).env, { message: 'Hej', conversation_id: 'k9-0123456789' });
  assert.deepEqual(events, [
    { type: 'error', code: 'zla_rozmowa', message: 'Nie ma tej rozmowy w folderze na komputerze. Zacznij nową.' },
    { type: 'done', ok: false },
  ]);
  assert.equal(folder.saves.length, 0);
  assert.equal(stepBodies().length, 0);
});

test('the title of a new conversation is its first message on one line, at most 60 characters', () => {
  const cases = [
    ['Ala  ma\n\nkota\t!', 'Ala ma kota !'],
    ['x'.repeat(61), 'x'.repeat(60)],
    ['x'.repeat(59) + '😀', 'x'.repeat(59)],
    ['x'.repeat(58) + '😀', 'x'.repeat(58) + '😀'],
  ];
  for (const [message, title] of cases) assert.equal(T.conversationTitle(message), title, message);
});

test('a conversation left with open tool calls is answered before the next step', async () => {
  const folder = memoryFolder({}, {
    'k1-0123456789': {
      meta: { conv: 'k1-0123456789', title: 'T', created_at: '2026-01-01T00:00:00.000Z', turns: 1, tokens_in: 5, tokens_out: 5, cost_est: 0.5 },
      messages: [
        { role: 'user', parts: [text('Czytaj')], ts: 't' },
        { role: 'assistant', provider: 'p', model: 'm', parts: [call('a', 'read_file', { path: 'x.md' }), call('b', 'list_files', {})], ts: 't' },
      ],
    },
  });
  backend.script('POST', '/chat/step', step([text('Dobrze.')]));
  const events = await turn(envFor(folder).env, { message: 'Dalej', conversation_id: 'k1-0123456789', provider: 'p', model: 'm' });
  assert.equal(events.at(-1).ok, true);
  const history = stepBodies()[0].history;
  assert.deepEqual(history.map((m) => m.role), ['user', 'assistant', 'tool', 'user']);
  assert.deepEqual(history[2].parts.map((p) => [p.call_id, p.output, p.is_error]), [['a', INTERRUPTED, true], ['b', INTERRUPTED, true]]);
  // Not the first message: only the date and the text.
  assert.equal(history[3].parts.length, 2);
  const meta = folder.saves.at(-1).meta;
  assert.deepEqual([meta.turns, meta.tokens_in, meta.cost_est], [2, 15, 0.501235]);
});

test('a turn ends after 100 steps with a history that stays valid', async () => {
  const folder = memoryFolder({ 'a.md': 'a' });
  for (let i = 0; i < 101; i++) backend.script('POST', '/chat/step', step([call('c' + i, 'list_files', {})], 'tool_calls', { cost_est: 0.01 }));
  const events = await turn(envFor(folder).env, { message: 'Pętla', provider: 'p', model: 'm' });
  assert.equal(stepBodies().length, 100);
  assert.deepEqual(events.at(-2), { type: 'error', code: 'za_duzo_krokow', message: T.TEXTS.tooManySteps });
  assert.deepEqual([events.at(-1).ok, events.at(-1).tool_calls, events.at(-1).costUsd], [false, 100, 1]);
  const stored = folder.saves.at(-1).messages;
  assert.equal(stored.at(-1).role, 'tool');
  assert.equal(T.openToolCalls(stored).length, 0);
});

test('a second turn on a conversation that is answering is refused', async () => {
  const id = 'k1-0123456789';
  const folder = memoryFolder({}, { [id]: { meta: { conv: id, title: 'T', created_at: 'c', turns: 0 }, messages: [] } });
  backend.script('POST', '/chat/step', { ...step([text('Pierwsza.')]), delayMs: 200 });
  const first = turn(envFor(folder).env, { message: 'Jeden', conversation_id: id, provider: 'p', model: 'm' });
  await new Promise((r) => setTimeout(r, 50));
  const second = await turn(envFor(folder).env, { message: 'Dwa', conversation_id: id, provider: 'p', model: 'm' });
  assert.deepEqual(second, [
    { type: 'error', code: 'rozmowa_zajeta', message: T.TEXTS.busyConversation },
    { type: 'done', conversation_id: id, ok: false },
  ]);
  const events = await first;
  assert.equal(events.at(-1).ok, true);
  assert.deepEqual(folder.saves.at(-1).messages.map((m) => m.parts.at(-1).text), ['Jeden', 'Pierwsza.']);
  assert.deepEqual(locks.log.filter(([, name]) => name.includes(id)).map(([what]) => what), ['grant', 'refuse', 'release']);
});

test('a tool that throws, a failing save and a long conversation become outputs and notices', async () => {
  const folder = memoryFolder({ 'a.md': 'a' });
  folder.store.get = async () => { throw new Error('dysk odłączony'); };
  backend.script('POST', '/chat/step', step([call('r', 'read_file', { path: 'a.md' })], 'tool_calls'), step([text('Ok.')]));
  const events = await turn(envFor(folder).env, { message: 'Czytaj', provider: 'p', model: 'm' });
  const done = events.find((e) => e.type === 'tool' && e.status === 'error');
  assert.equal(done.summary, 'Błąd narzędzia na komputerze: dysk odłączony. Spróbuj ponownie.');
  assert.equal(events.at(-1).ok, true);

  backend.reset();
  const failing = memoryFolder();
  failing.failSave = 'brak miejsca ' + 'x'.repeat(200);
  backend.script('POST', '/chat/step', step([text('Ok.')]));
  const noticed = await turn(envFor(failing).env, { message: 'Hej', provider: 'p', model: 'm' });
  assert.deepEqual(noticed.filter((e) => e.type === 'notice'), [{ type: 'notice', text: 'Nie udało się zapisać rozmowy w folderze: ' + failing.failSave.slice(0, 120) }]);
  assert.equal(noticed.at(-1).ok, true);

  backend.reset();
  const long = memoryFolder();
  backend.script('POST', '/chat/step', step([text('x'.repeat(1500001))]));
  const longEvents = await turn(envFor(long).env, { message: 'Hej', provider: 'p', model: 'm' });
  assert.deepEqual(longEvents.filter((e) => e.type === 'notice'), [{ type: 'notice', text: 'Rozmowa jest bardzo długa. Następną zacznij od nowa (pliki zostają).' }]);
});

test('a file written without a version is still a change, and the turn says why it has no undo', async () => {
  const folder = memoryFolder({ 'a.md': 'stare' });
  const put = folder.store.put;
  const NOT_KEPT = 'Plik zapisany, ale nie udało się zachować jego wersji.';
  folder.store.put = async (...args) => ({ ...(await put(...args)), versionId: null, notice: NOT_KEPT });
  backend.script('POST', '/chat/step',
    step([call('w', 'write_file', { path: 'a.md', content: 'nowe' })], 'tool_calls'), step([text('Gotowe.')]));
  const events = await turn(envFor(folder, { writeMode: 'apply' }).env, { message: 'Zmień', provider: 'p', model: 'm' });
  const change = events.find((e) => e.type === 'change');
  assert.equal(change.applied, true);
  assert.equal(change.version_id, null);
  assert.equal('notice' in change, false);
  assert.deepEqual(events.filter((e) => e.type === 'notice'), [{ type: 'notice', text: NOT_KEPT }]);
  assert.equal(folder.store.text('a.md'), 'nowe');
});

test('a conversation deleted during the turn is not written again', async () => {
  const folder = memoryFolder({ 'a.md': 'a' });
  let deleteNow = null;
  backend.script('POST', '/chat/step', step([call('l', 'list_files', {})], 'tool_calls'), async () => {
    deleteNow();
    return step([text('Po usunięciu.')]);
  });
  const { env } = envFor(folder);
  deleteNow = () => folder.convs.clear();
  const events = await turn(env, { message: 'Hej', provider: 'p', model: 'm' });
  assert.deepEqual(events.at(-2), { type: 'error', code: 'zla_rozmowa', message: T.TEXTS.deletedConversation });
  assert.equal(events.at(-1).ok, false);
  assert.equal(folder.convs.size, 0);
});
