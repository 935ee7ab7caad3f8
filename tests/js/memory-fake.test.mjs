// The memory service's fake (tests/fakes/fake_idp.py on the loopback HTTPS
// fixture) as the memory client will meet it: over TLS on the memory host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startBackend } from '../fakes/backend_fixture.mjs';

const SOURCE_DIR = process.env.ORVELA_SOURCE_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const ENDPOINT = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, 'context/deployment.json'), 'utf8')).memory_endpoint;
const ALA = 'ala@example.com';
const OLA = 'ola@example.com';

let backend;
const tokens = {};

before(async () => {
  backend = await startBackend('memory-fake');
  for (const email of [ALA, OLA]) tokens[email] = (await backend.fake.tokens(email)).IdToken;
});
after(() => backend && backend.stop());

function get(email, query) {
  return backend.request(ENDPOINT + '?' + new URLSearchParams(query), { headers: { authorization: 'Bearer ' + tokens[email] } });
}
function post(email, body) {
  return backend.request(ENDPOINT, { method: 'POST', body, headers: { authorization: 'Bearer ' + tokens[email] } });
}
const fresh = () => backend.fake.memory.reset();

test('items per user, newest first; lists without content, one item with it', async () => {
  await fresh();
  const saved = [];
  for (const [kind, title] of [['lesson', 'L1'], ['activity', 'A1'], ['lesson', 'L2']]) {
    const r = await post(ALA, { tool: 'walidator', kind, title, summary: 's-' + title, status: 'done', locale: 'pl', content: 'treść ' + title });
    assert.equal(r.status, 200);
    saved.push(r.json.item);
  }
  assert.match(saved[0].item_id, /\S/);
  const lessons = await get(ALA, { kind: 'lesson' });
  assert.deepEqual(lessons.json.items.map((i) => i.title), ['L2', 'L1']);
  assert.ok(lessons.json.items.every((i) => !('content' in i) && i.summary && i.item_id));
  assert.deepEqual((await get(ALA, {})).json.items.map((i) => i.title), ['L2', 'A1', 'L1']);
  const one = await get(ALA, { item_id: saved[1].item_id });
  assert.equal(one.json.item.content, 'treść A1');
  // Another user sees none of them.
  assert.deepEqual((await get(OLA, { kind: 'lesson' })).json, { items: [] });
  assert.deepEqual(await get(OLA, { item_id: saved[1].item_id }).then((r) => [r.status, r.json]), [404, { error: 'not_found' }]);
});

test('refusals of the service', async () => {
  await fresh();
  const cases = [
    ['no token', () => backend.request(ENDPOINT + '?kind=lesson'), 401, 'unauthorized'],
    ['expired token', async () => backend.request(ENDPOINT + '?kind=lesson', { headers: { authorization: 'Bearer ' + (await backend.fake.tokens(ALA, -5)).IdToken } }), 401, 'unauthorized'],
    ['unknown kind', () => get(ALA, { kind: 'notatka' }), 400, 'bad_kind'],
    ['no content', () => post(ALA, { kind: 'activity', title: 'x', content: '  ' }), 400, 'content_required'],
    ['bad due date', () => post(ALA, { kind: 'commitment', content: 'x', due_date: '2026-13-01' }), 400, 'bad_due_date'],
    ['not JSON', () => backend.request(ENDPOINT, { method: 'POST', body: '{', headers: { authorization: 'Bearer ' + tokens[ALA], 'content-type': 'application/json' } }), 400, 'bad_json'],
    ['unknown action', () => post(ALA, { action: 'forget_everything' }), 400, 'unknown_action'],
    ['completing a missing commitment', () => post(ALA, { action: 'complete_commitment', item_id: 'nope' }), 404, 'not_found'],
  ];
  for (const [what, send, status, error] of cases) {
    const r = await send();
    assert.deepEqual([r.status, r.json && r.json.error], [status, error], what);
  }
});

test('commitments: complete, update, and the limit of active ones', async () => {
  await fresh();
  await backend.fake.memory.config({ commitment_limit: 1 });
  const first = (await post(ALA, { tool: 'mentor', kind: 'commitment', title: 'Zadzwonić', status: 'active', content: 'Zadzwonić do klienta', due_date: '2027-01-15', tracked: true })).json.item;
  const second = await post(ALA, { tool: 'mentor', kind: 'commitment', title: 'Drugie', status: 'active', content: 'Drugie' });
  assert.equal(second.status, 429);
  assert.equal(second.json.error, 'commitment_limit');
  // Another user has a limit of their own.
  assert.equal((await post(OLA, { kind: 'commitment', status: 'active', content: 'Jej' })).status, 200);

  const updated = await post(ALA, { action: 'update_commitment', item_id: first.item_id, due_date: '2027-02-01', tracked: false });
  assert.deepEqual([updated.json.item.due_date, updated.json.item.tracked, updated.json.item.status], ['2027-02-01', false, 'active']);
  const done = await post(ALA, { action: 'complete_commitment', item_id: first.item_id });
  assert.equal(done.json.item.status, 'done');
  assert.equal((await post(ALA, { kind: 'commitment', status: 'active', content: 'Teraz wolno' })).status, 200);
  assert.deepEqual((await get(ALA, { kind: 'commitment' })).json.items.map((i) => i.status), ['active', 'done']);
  // An update that only names tracked keeps the date.
  const kept = await post(ALA, { action: 'update_commitment', item_id: first.item_id, tracked: true });
  assert.equal(kept.json.item.due_date, '2027-02-01');
});

test('suggested lessons: made from the content, or as set', async () => {
  await fresh();
  const made = await post(ALA, { action: 'suggest_lessons', tool: 'decyzje', locale: 'pl', content: '# Decyzja\nWybrać dostawcę' });
  assert.equal(made.status, 200);
  assert.ok(Array.isArray(made.json.lessons) && made.json.lessons.length > 0);
  const mixed = ['Tekst', { summary: 'Z podsumowania' }, { title: 'Z tytułu' }, ''];
  await backend.fake.memory.config({ lessons: mixed });
  assert.deepEqual((await post(ALA, { action: 'suggest_lessons', tool: 'decyzje', locale: 'pl', content: 'x' })).json, { lessons: mixed });
});

test('a broken service answers 500 with a body that is not JSON; the log keeps every request', async () => {
  await fresh();
  await backend.fake.memory.config({ broken: true });
  for (const r of [await get(ALA, { kind: 'lesson' }), await post(ALA, { kind: 'activity', content: 'x' })]) {
    assert.equal(r.status, 500);
    assert.equal(r.json, null, r.text);
  }
  // The access record still answers: only the item store is broken.
  assert.equal((await get(ALA, { view: 'entitlement' })).status, 200);
  await backend.fake.memory.config({ broken: false });
  assert.equal((await get(ALA, { kind: 'lesson' })).status, 200);

  const log = await backend.fake.memory.log();
  assert.deepEqual(log.map((e) => [e.method, e.query, e.email]), [
    ['GET', { kind: 'lesson' }, ALA],
    ['POST', {}, ALA],
    ['GET', { view: 'entitlement' }, ALA],
    ['GET', { kind: 'lesson' }, ALA],
  ]);
  assert.deepEqual(log[1].body, { kind: 'activity', content: 'x' });
  assert.equal(log[0].authorization, 'Bearer ' + tokens[ALA]);
});

test('items seeded from the control come first and carry their content', async () => {
  await fresh();
  await post(ALA, { kind: 'context_file', title: 'ja', content: 'starszy' });
  const seeded = await backend.fake.memory.add(ALA, { kind: 'context_file', tool: 'mentor', title: 'me', summary: 'Plik kontekstowy me.md', content: 'nowszy' });
  const list = (await get(ALA, { kind: 'context_file' })).json.items;
  assert.deepEqual(list.map((i) => i.item_id)[0], seeded.item_id);
  assert.deepEqual((await backend.fake.memory.items(ALA)).map((i) => i.content), ['nowszy', 'starszy']);
});
