// The chat's Markdown renderer on hostile single-line inputs (unclosed link
// labels, unclosed "__", repeated half links, blank runs in a heading, an
// address followed by dots) against ordinary prose of the same size. Prints the
// time ratio hostile / prose (the renderer should stay within a small factor)
// and whether the output is the plain text it should be.
// Run: node bench/markdown_render.mjs
import { loadPageScript } from '../tests/js/lib/page-script.mjs';

const { render, escape } = loadPageScript('czat/markdown.js').OrvelaMarkdown;
const link = (href) => '<a href="' + href + '" rel="noopener noreferrer" target="_blank">' + href + '</a>';

const repeat = (unit, size) => unit.repeat(Math.ceil(size / unit.length)).slice(0, size);
const PROSE = [
  '## Plan spotkania',
  'Ala ma kota, a kot ma **Alę**. Zobacz https://orvela.pl/kurs oraz [stronę kursu](https://orvela.pl/a_b).',
  '- pierwszy punkt z `kodem` i _kursywą_',
  '- drugi punkt, __ważny__, z liczbą 2 * 3 * 4',
  '',
  '> cytat z odpowiedzi & komentarz <b>nie</b> jest znacznikiem',
  '',
].join('\n') + '\n';

function median(fn, runs) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t = process.hrtime.bigint();
    fn();
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(runs / 2)];
}

const plain = (text) => '<p>' + escape(text) + '</p>';
const hostile = [
  ['"[" repeated', (n) => repeat('[', n), plain],
  ['"&[" repeated', (n) => repeat('&[', n), plain],
  ['"__a " repeated', (n) => repeat('__a ', n), plain],
  // The first address runs to the end: one bare link after the first "[a](".
  ['"[a](https://" repeated', (n) => '[a](https://'.repeat(Math.floor(n / 12)) + 'x',
    (t) => '<p>[a](' + link(t.slice(4)) + '</p>'],
  ['heading with a blank run', (n) => '# a' + ' '.repeat(n - 4) + 'b', (t) => '<h3>' + t.slice(2) + '</h3>'],
  ['address and dots', (n) => 'https://x' + '.'.repeat(n - 9), (t) => '<p>' + link('https://x') + t.slice(9) + '</p>'],
];

for (const size of [100 * 1024, 1024 * 1024]) {
  const runs = size > 200 * 1024 ? 3 : 7;
  const prose = repeat(PROSE, size);
  render(prose);
  const base = median(() => render(prose), runs);
  for (const [name, make, expected] of hostile) {
    const text = make(size);
    const same = render(text) === expected(text);
    const t = median(() => render(text), runs);
    console.log((size / 1024) + ' KiB', name + ': hostile / prose time ratio', (t / base).toFixed(2),
      same ? '' : 'OUTPUT DIFFERS FROM THE PLAIN TEXT');
  }
}
