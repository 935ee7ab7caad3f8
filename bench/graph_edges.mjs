// Mention edges of a large AI folder: the one-pass automaton prefilter against
// testing every target's expressions on every source. Prints ratios, not times.
// Run: node bench/graph_edges.mjs
import { importModule } from '../tests/js/lib/page-script.mjs';

const G = await importModule('czat/graph-core.js');
const folders = ['kontekst', 'notatki', 'asystenci', 'projekty/warsztat', 'skille/pisz', 'magazyn-tresci'];
const files = Array.from({ length: 1000 }, (_, i) => {
  const path = folders[i % folders.length] + '/plik-' + i + '.md';
  return { path, label: G.labelOf(path, G.categoryOf(path)), text: '' };
});
for (const [i, f] of files.entries()) {
  const words = Array.from({ length: 1500 }, (_, k) => (k % 97 === 0 ? files[(i * 7 + k) % files.length].path : 'słowo' + (k % 13)));
  f.text = words.join(' ');
}
const esc = (t) => t.replace(/[\\^$.*+?()[\]{}|/]/g, (c) => '\\' + c);
const naive = () => {
  const res = files.map((t) => new RegExp('(?<![\\p{L}\\p{N}_./\\-])' + esc(t.path) + '(?![\\p{L}\\p{N}_\\-])', 'u'));
  let n = 0;
  for (const s of files) for (let t = 0; t < files.length; t++) if (files[t] !== s && res[t].test(s.text)) n++;
  return n;
};
const time = (fn) => { const t = process.hrtime.bigint(); const r = fn(); return [Number(process.hrtime.bigint() - t) / 1e6, r]; };
const [fast, got] = time(() => G.buildEdges(files).edges.length);
const [slow, want] = time(naive);
console.log('files', files.length, 'edges', got, '(naive', want + ')');
console.log('naive / automaton time ratio:', (slow / fast).toFixed(1));
