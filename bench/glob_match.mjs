// File-name globs of the agent's tools: the state-set matcher against the
// rule's regular expression. Prints ratios, not times.
// Run: node bench/glob_match.mjs
import { importModule } from '../tests/js/lib/page-script.mjs';

const A = await importModule('czat/agent-core.js');
const time = (fn) => { const t = process.hrtime.bigint(); const r = fn(); return [Number(process.hrtime.bigint() - t) / 1e6, r]; };

// Ordinary patterns over a large folder.
const paths = Array.from({ length: 50000 }, (_, i) => 'projekty/klient-' + (i % 300) + '/notatki/spotkanie-' + i + '.md');
for (const pattern of ['**/*.md', 'projekty/**/spotkanie-1*.md', '{kontekst,projekty}/**']) {
  const re = A.globToRegExp(pattern);
  const matches = A.globMatcher(pattern);
  const [tr, a] = time(() => paths.filter((p) => re.test(p)).length);
  const [tm, b] = time(() => paths.filter(matches).length);
  console.log(pattern, 'on', paths.length, 'paths: matcher / expression time ratio', (tm / tr).toFixed(1), a === b ? '' : 'RESULTS DIFFER');
}

// A pattern of many "**" against a path it does not match: the expression backtracks.
const hostile = '**a'.repeat(6) + '**b';
for (const length of [20, 30, 40]) {
  const path = 'a'.repeat(length);
  const [tr] = time(() => A.globToRegExp(hostile).test(path));
  const [tm] = time(() => A.globMatcher(hostile)(path));
  console.log(hostile, 'on', length, 'characters: expression / matcher time ratio', (tr / Math.max(tm, 0.001)).toFixed(0));
}
