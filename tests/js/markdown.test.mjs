import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { loadPageScript } from './lib/page-script.mjs';

const { render, escape } = loadPageScript('czat/markdown.js').OrvelaMarkdown;
const dom = new JSDOM('<!doctype html><body></body>');
const A = (href, label = href) => '<a href="' + href + '" rel="noopener noreferrer" target="_blank">' + label + '</a>';

// Parses rendered HTML the way the page inserts it and lists what could run or leave the page.
function dangers(html) {
  const box = dom.window.document.createElement('div');
  box.innerHTML = html;
  const found = [];
  for (const el of box.querySelectorAll('*')) {
    const tag = el.tagName.toLowerCase();
    if (!['p', 'br', 'strong', 'em', 'code', 'pre', 'a', 'h3', 'h4', 'h5', 'h6', 'hr', 'blockquote', 'ul', 'ol', 'li',
      'div', 'table', 'thead', 'tbody', 'tr', 'th', 'td'].includes(tag)) found.push('element ' + tag);
    for (const attr of el.attributes) {
      const ok = (tag === 'a' && ['href', 'rel', 'target'].includes(attr.name)) ||
        (['pre', 'div'].includes(tag) && attr.name === 'class');
      if (!ok) found.push('attribute ' + attr.name + ' on ' + tag);
    }
    if (tag === 'a') {
      if (!/^https?:\/\//.test(el.getAttribute('href'))) found.push('link to ' + el.getAttribute('href'));
      if (el.getAttribute('rel') !== 'noopener noreferrer' || el.getAttribute('target') !== '_blank') found.push('link without rel/target');
    }
  }
  return found;
}

test('escape', () => {
  assert.equal(escape('<a href="x">\'&\'</a>'), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  assert.equal(escape(null), '');
  assert.equal(escape(undefined), '');
  assert.equal(escape(5), '5');
});

test('hostile input never becomes markup', () => {
  const hostile = [
    '<script>alert(1)</script>',
    '<img src=x onerror=alert(1)>',
    '<a href="javascript:alert(1)">x</a>',
    '[klik](javascript:alert(1))',
    '[klik](data:text/html;base64,PHNjcmlwdD4=)',
    '[klik](JaVaScRiPt:alert(1))',
    '[klik](https://x.pl/" onmouseover="alert(1))',
    "[klik](https://x.pl/' onmouseover='alert(1))",
    'https://x.pl/"onmouseover="alert(1)"',
    "https://x.pl/'onfocus='alert(1)'",
    'https://x.pl/<script>alert(1)</script>',
    '```\n<script>alert(1)</script>\n```',
    '```html\n</code></pre><img src=x onerror=alert(1)>',
    '| a | b |\n|---|---|\n| <img src=x onerror=alert(1)> | <script>x</script> |',
    '# <svg onload=alert(1)>',
    '> <iframe src="javascript:alert(1)">',
    '- <b onclick="x">a</b>\n  <i>b</i>',
    '`<script>` and **<b>bold</b>**',
    'a\u0000 1\u0000 b \u00000\u0000 <x>',
    '[`x`](https://ok.pl/a?b=1&c=<2>)',
    '<style>body{display:none}</style>',
    '&lt;script&gt; already escaped',
  ];
  for (const input of hostile) {
    const html = render(input);
    assert.deepEqual(dangers(html), [], input + ' -> ' + html);
    assert.ok(!/<(script|img|svg|iframe|style|b|i)\b/i.test(html), input + ' -> ' + html);
  }
  // The text itself survives as text.
  const box = dom.window.document.createElement('div');
  box.innerHTML = render('<script>alert(1)</script>');
  assert.equal(box.textContent, '<script>alert(1)</script>');
});

test('placeholders cannot be forged from the input', () => {
  // U+0000 is removed first, so a NUL-number-NUL sequence is plain text.
  assert.equal(render('x\u00000\u0000y `c`'), '<p>x0y <code>c</code></p>');
});

test('block structure', () => {
  const cases = [
    ['one\ntwo\n\nthree', '<p>one<br>two</p><p>three</p>'],
    ['a\r\nb\rc', '<p>a<br>b<br>c</p>'],
    ['# Tytuł', '<h3>Tytuł</h3>'],
    ['## Dwa ##  ', '<h4>Dwa</h4>'],
    ['## Języki: C# i F#', '<h4>Języki: C# i F#</h4>'],
    ['# Kurs C# #', '<h3>Kurs C#</h3>'],
    ['# #', '<p># #</p>'],
    ['### Trzy', '<h5>Trzy</h5>'],
    ['###### Sześć', '<h6>Sześć</h6>'],
    ['#bez spacji', '<p>#bez spacji</p>'],
    ['####### siedem', '<p>####### siedem</p>'],
    ['tekst\n# Nagłówek\ndalej', '<p>tekst</p><h3>Nagłówek</h3><p>dalej</p>'],
    ['---', '<hr>'],
    ['* * *', '<hr>'],
    ['___', '<hr>'],
    ['> a\n> b\nc', '<blockquote><p>a<br>b</p></blockquote><p>c</p>'],
    ['>bez spacji', '<blockquote><p>bez spacji</p></blockquote>'],
    ['- a\n- b', '<ul><li>a</li><li>b</li></ul>'],
    ['* a\n+ b', '<ul><li>a</li><li>b</li></ul>'],
    ['1. a\n2) b', '<ol><li>a</li><li>b</li></ol>'],
    ['- a\n  dalej a\n- b', '<ul><li>a<br>dalej a</li><li>b</li></ul>'],
    ['- a\n1. b', '<ul><li>a</li></ul><ol><li>b</li></ol>'],
    ['- a\n\n- b', '<ul><li>a</li></ul><ul><li>b</li></ul>'],
    ['-a', '<p>-a</p>'],
    ['```js\nconst a = 1;\n\n**nie**\n```\npo', '<pre class="md-code"><code>const a = 1;\n\n**nie**</code></pre><p>po</p>'],
    ['tekst\n```\nkod', '<p>tekst</p><pre class="md-code"><code>kod</code></pre>'],
    ['```\n```', '<pre class="md-code"><code></code></pre>'],
    ['| a | b |\n|---|:---:|\n| 1 | 2 |\n| 3 |\n| 4 | 5 | 6 |\nkoniec',
      '<div class="md-table"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody>' +
      '<tr><td>1</td><td>2</td></tr><tr><td>3</td><td></td></tr><tr><td>4</td><td>5</td></tr></tbody></table></div><p>koniec</p>'],
    ['a | b\n--- | ---\n**x** | `y`', '<div class="md-table"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody>' +
      '<tr><td><strong>x</strong></td><td><code>y</code></td></tr></tbody></table></div>'],
    ['a | b\n-- | --', '<p>a | b<br>-- | --</p>'],
  ];
  for (const [input, want] of cases) assert.equal(render(input), want, JSON.stringify(input));
});

test('inline structure', () => {
  const cases = [
    ['**gruby** i *kursywa*', '<p><strong>gruby</strong> i <em>kursywa</em></p>'],
    ['__gruby__ i _kursywa_', '<p><strong>gruby</strong> i <em>kursywa</em></p>'],
    ['2 * 3 * 4', '<p>2 * 3 * 4</p>'],
    ['** nie **', '<p>** nie **</p>'],
    ['snake_case_name', '<p>snake_case_name</p>'],
    ['a _b_ c', '<p>a <em>b</em> c</p>'],
    ['zażółć_gęślą_jaźń', '<p>zażółć_gęślą_jaźń</p>'],
    ['ż*a*', '<p>ż*a*</p>'],
    ['`a*b*c` i `x_y_`', '<p><code>a*b*c</code> i <code>x_y_</code></p>'],
    ['[strona](https://orvela.pl/a_b_c)', '<p>' + A('https://orvela.pl/a_b_c', 'strona') + '</p>'],
    ['[`kod`](http://x.pl)', '<p>' + A('http://x.pl', '<code>kod</code>') + '</p>'],
    ['Zobacz https://orvela.pl/kurs.', '<p>Zobacz ' + A('https://orvela.pl/kurs') + '.</p>'],
    ['(https://orvela.pl/a_b), dalej', '<p>(' + A('https://orvela.pl/a_b') + '), dalej</p>'],
    ['https://x.pl/?a=1&b=2&', '<p>' + A('https://x.pl/?a=1&amp;b=2') + '&amp;</p>'],
    ['"https://x.pl/a"', '<p>&quot;' + A('https://x.pl/a') + '&quot;</p>'],
    ['https:// nic', '<p>https:// nic</p>'],
    ['https://', '<p>https://</p>'],
    ['ftp://x.pl', '<p>ftp://x.pl</p>'],
    ['[x](ftp://x.pl)', '<p>[x](ftp://x.pl)</p>'],
  ];
  for (const [input, want] of cases) assert.equal(render(input), want, JSON.stringify(input));
});

test('link labels and underscore bold end where the first candidate ends', () => {
  const cases = [
    // A label holds no "]": the first "]" after a "[" decides, and the first "[" since the last "]" opens.
    ['[[a](https://x.pl)', '<p>' + A('https://x.pl', '[a') + '</p>'],
    ['[a]](https://x.pl)', '<p>[a]](' + A('https://x.pl') + ')</p>'],
    ['[](https://x.pl) [b](https://x.pl)', '<p>[](' + A('https://x.pl') + ') ' + A('https://x.pl', 'b') + '</p>'],
    ['[a] (https://x.pl)', '<p>[a] (' + A('https://x.pl') + ')</p>'],
    // The address runs to a blank or ")", and only a ")" ends a link.
    ['[a](https://x.pl [b](https://y.pl)', '<p>[a](' + A('https://x.pl') + ' ' + A('https://y.pl', 'b') + '</p>'],
    ['[a](https://[b](https://y.pl)', '<p>' + A('https://[b](https://y.pl', 'a') + '</p>'],
    ['[a](https://x.pl/(b))', '<p>' + A('https://x.pl/(b', 'a') + ')</p>'],
    ['[a](https://)', '<p>[a](https://)</p>'],
    // "__": the nearest closer at least two characters on, else one right after the first character.
    ['__a__ b', '<p><strong>a</strong> b</p>'],
    ['__a __b__', '<p><strong>a __b</strong></p>'],
    ['__a__b__ c', '<p><strong>a__b</strong> c</p>'],
    ['__a__ __b__', '<p><strong>a__ __b</strong></p>'],
    ['__a\u2028b__ c', '<p>__a\u2028b__ c</p>'],
    ['(__a__)', '<p>(<strong>a</strong>)</p>'],
    ['___a___', '<p>___a___</p>'],
    // Word characters outside the first plane count as letters; other symbols do not.
    ['\u{1D400}__a__', '<p>\u{1D400}__a__</p>'],
    ['\u{1F600}__a__', '<p>\u{1F600}<strong>a</strong></p>'],
    ['__\u{1D400}__', '<p><strong>\u{1D400}</strong></p>'],
  ];
  for (const [input, want] of cases) assert.equal(render(input), want, JSON.stringify(input));
});
