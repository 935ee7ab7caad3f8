/* Safe Markdown renderer of the chat: the whole input is escaped first, and only
   then are Markdown marks turned into HTML, so no outside HTML reaches the page. */
(function (root) {
  'use strict';

  const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

  function escape(text) {
    if (text == null) return '';
    return String(text).replace(/[&<>"']/g, (c) => ESCAPES[c]);
  }

  const FENCE = /^ *``` *[A-Za-z0-9_+.\-]* *$/;
  const FENCE_END = /^ *``` *$/;
  const BLANK = /^\s*$/;
  const HEADING = /^(#{1,6})[ \t]+(.*)$/;
  const RULE = /^ *([-*_])(?: *\1){2,} *$/;
  const QUOTE = /^&gt; ?(.*)$/;
  const BULLET = /^ *[-*+] (.*)$/;
  const NUMBERED = /^ *\d+[.)] (.*)$/;
  const CONTINUATION = /^ {2,}\S/;

  // Word characters for the emphasis boundaries: any letter or number, and "_".
  const W = '\\p{L}\\p{N}_';
  const BOLD_STARS = /\*\*([^\s*](?:[^*]*[^\s*])?)\*\*/g;
  const ITALIC_STAR = new RegExp('(^|[^*' + W + '])\\*([^\\s*](?:[^*]*[^\\s*])?)\\*(?![*' + W + '])', 'gu');
  const ITALIC_UNDERSCORE = new RegExp('(^|[^' + W + '])_([^\\s_](?:[^_]*[^\\s_])?)_(?![' + W + '])', 'gu');
  const CODE_SPAN = /`([^`\n]+)`/g;
  const BARE_URL = /https?:\/\/[^\s\u0000]*/g;
  const URL_STOPS = ['&quot;', '&#39;', '&lt;', '&gt;'];
  const HOST_START = /^https?:\/\/[\p{L}\p{N}\[]/u;
  const PLACEHOLDER = /\u0000(\d+)\u0000/g;
  const SPACE = /\s/;
  const WORD = new RegExp('[' + W + ']', 'u');
  const LINE_BREAKS = '\n\r\u2028\u2029';

  function linkHtml(href, label) {
    return '<a href="' + href + '" rel="noopener noreferrer" target="_blank">' + label + '</a>';
  }

  // Removes trailing punctuation (and an escaped ampersand) from a bare address.
  function splitTrailing(url) {
    let end = url.length;
    for (;;) {
      if (url.endsWith('&amp;', end)) end -= 5;
      else if (end > 0 && '.,;:!?)'.includes(url[end - 1])) end -= 1;
      else break;
    }
    return [url.slice(0, end), url.slice(end)];
  }

  // The code point at i: its length, and whether it is a word character.
  const pointLength = (s, i) => (s.codePointAt(i) > 0xFFFF ? 2 : 1);
  const isWordAt = (s, i) => i < s.length && WORD.test(String.fromCodePoint(s.codePointAt(i)));

  // "[label](http(s)://address)" found in one pass. A label holds no "]", so
  // the only "]" that can end a label opened at some "[" is the first "]" after
  // it: each "]" is tried once, with the first "[" since the "]" before it. The
  // address runs up to a blank, ")" or U+0000 and must end at ")"; a run already
  // measured is not measured again, so "[a](https://" repeated stays linear.
  function replaceLinks(s, link) {
    let out = '';
    let copied = 0;
    let open = -1;
    let runStart = -1;
    let runEnd = -1;
    for (let i = 0; i < s.length; i++) {
      const c = s[i];
      if (c === '[') {
        if (open < 0) open = i;
        continue;
      }
      if (c !== ']') continue;
      const start = open;
      open = -1;
      if (start < 0 || start + 1 === i || s[i + 1] !== '(') continue;
      let from = i + 2;
      if (s.startsWith('https://', from)) from += 8;
      else if (s.startsWith('http://', from)) from += 7;
      else continue;
      if (runStart < 0 || from < runStart || from > runEnd) {
        runStart = from;
        runEnd = from;
        while (runEnd < s.length && s[runEnd] !== ')' && s[runEnd] !== '\u0000' && !SPACE.test(s[runEnd])) runEnd++;
      }
      if (runEnd === from || s[runEnd] !== ')') continue;
      out += s.slice(copied, start) + link(s.slice(start + 1, i), s.slice(i + 2, runEnd));
      copied = runEnd + 1;
      i = runEnd;
    }
    return out + s.slice(copied);
  }

  // "__bold__": an opener at the start or after a non-word character, a first
  // character that is no blank and no "_", then the nearest closer on the line
  // ("__" after a non-blank, non-"_" character, before no word character) at
  // least two characters on; failing that, a closer right after the first
  // character. Closers and line breaks are listed once and both lists are walked
  // forwards only, so a run of unclosed openers stays linear.
  function replaceBoldUnderscores(s) {
    if (!s.includes('__')) return s;
    const closers = [];
    const breaks = [];
    for (let b = 0; b < s.length; b++) {
      if (LINE_BREAKS.includes(s[b])) breaks.push(b);
      else if (b > 0 && s[b] === '_' && s[b + 1] === '_' && s[b - 1] !== '_' && !SPACE.test(s[b - 1]) &&
        !isWordAt(s, b + 2)) closers.push(b);
    }
    const isCloser = (b) => s[b] === '_' && s[b + 1] === '_' && !isWordAt(s, b + 2);
    let out = '';
    let copied = 0;
    let nextCloser = 0;
    let nextBreak = 0;
    for (let p = 0; p < s.length;) {
      let open = p;
      if (p > 0 || !s.startsWith('__')) {
        if (isWordAt(s, p)) {
          p += pointLength(s, p);
          continue;
        }
        open = p + pointLength(s, p);
      }
      const first = open + 2;
      if (s[open] === '_' && s[open + 1] === '_' && first < s.length && s[first] !== '_' && !SPACE.test(s[first])) {
        const length = pointLength(s, first);
        while (nextCloser < closers.length && closers[nextCloser] < first + length + 1) nextCloser++;
        while (nextBreak < breaks.length && breaks[nextBreak] < first) nextBreak++;
        let close = -1;
        if (nextCloser < closers.length && (nextBreak >= breaks.length || breaks[nextBreak] > closers[nextCloser])) {
          close = closers[nextCloser];
        } else if (isCloser(first + length)) {
          close = first + length;
        }
        if (close >= 0) {
          out += s.slice(copied, open) + '<strong>' + s.slice(first, close) + '</strong>';
          copied = p = close + 2;
          continue;
        }
      }
      p += pointLength(s, p);
    }
    return out + s.slice(copied);
  }

  function inline(line) {
    const pieces = [];
    const setAside = (html) => '\u0000' + (pieces.push(html) - 1) + '\u0000';
    const restore = (text) => text.replace(PLACEHOLDER, (m, n) => (n < pieces.length ? pieces[n] : ''));

    let s = line.replace(CODE_SPAN, (m, code) => setAside('<code>' + code + '</code>'));
    s = replaceLinks(s, (label, href) => setAside(linkHtml(href, restore(label))));
    s = s.replace(BARE_URL, (m) => {
      let url = m;
      let rest = '';
      for (const stop of URL_STOPS) {
        const at = url.indexOf(stop);
        if (at >= 0) { rest = url.slice(at) + rest; url = url.slice(0, at); }
      }
      const [address, trailing] = splitTrailing(url);
      if (!HOST_START.test(address)) return m;
      return setAside(linkHtml(address, address)) + trailing + rest;
    });
    s = s.replace(BOLD_STARS, '<strong>$1</strong>');
    s = replaceBoldUnderscores(s);
    s = s.replace(ITALIC_STAR, '$1<em>$2</em>');
    s = s.replace(ITALIC_UNDERSCORE, '$1<em>$2</em>');
    return restore(s);
  }

  function splitCells(line) {
    let t = line.trim();
    if (t.startsWith('|')) t = t.slice(1);
    if (t.endsWith('|')) t = t.slice(0, -1);
    return t.split('|').map((c) => c.trim());
  }

  function isSeparator(line) {
    if (line == null || !line.includes('-')) return false;
    const cells = splitCells(line);
    return cells.length > 0 && cells.every((c) => /^:?-{3,}:?$/.test(c));
  }

  function listKind(line) {
    if (RULE.test(line)) return null;
    let m = BULLET.exec(line);
    if (m) return { kind: 'ul', text: m[1] };
    m = NUMBERED.exec(line);
    if (m) return { kind: 'ol', text: m[1] };
    return null;
  }

  function renderTable(header, rows) {
    const width = header.length;
    const cells = (row, tag) => {
      let html = '<tr>';
      for (let i = 0; i < width; i++) html += '<' + tag + '>' + inline(row[i] || '') + '</' + tag + '>';
      return html + '</tr>';
    };
    return '<div class="md-table"><table><thead>' + cells(header, 'th') + '</thead><tbody>' +
      rows.map((r) => cells(r, 'td')).join('') + '</tbody></table></div>';
  }

  function render(text) {
    const source = String(text == null ? '' : text).replace(/\u0000/g, '').replace(/\r\n?/g, '\n');
    const lines = escape(source).split('\n');
    const out = [];
    let paragraph = [];
    const flush = () => {
      if (paragraph.length) out.push('<p>' + paragraph.map(inline).join('<br>') + '</p>');
      paragraph = [];
    };

    let i = 0;
    while (i < lines.length) {
      const line = lines[i];
      if (FENCE.test(line)) {
        flush();
        const code = [];
        i++;
        while (i < lines.length && !FENCE_END.test(lines[i])) code.push(lines[i++]);
        i++;
        out.push('<pre class="md-code"><code>' + code.join('\n') + '</code></pre>');
        continue;
      }
      if (BLANK.test(line)) { flush(); i++; continue; }
      let m = HEADING.exec(line);
      if (m) {
        // A closing run of "#" counts only after a blank, so "C#" keeps its sign.
        const title = m[2].trimEnd().replace(/(^|\s)#+$/, '').trimEnd();
        if (title) {
          flush();
          const level = Math.min(m[1].length + 2, 6);
          out.push('<h' + level + '>' + inline(title) + '</h' + level + '>');
          i++;
          continue;
        }
      }
      if (RULE.test(line)) { flush(); out.push('<hr>'); i++; continue; }
      if (QUOTE.test(line)) {
        flush();
        const quoted = [];
        while (i < lines.length && (m = QUOTE.exec(lines[i]))) { quoted.push(m[1]); i++; }
        out.push('<blockquote><p>' + quoted.map(inline).join('<br>') + '</p></blockquote>');
        continue;
      }
      if (line.includes('|') && isSeparator(lines[i + 1])) {
        flush();
        const header = splitCells(line);
        const rows = [];
        i += 2;
        while (i < lines.length && lines[i].includes('|') && !BLANK.test(lines[i])) rows.push(splitCells(lines[i++]));
        out.push(renderTable(header, rows));
        continue;
      }
      const item = listKind(line);
      if (item) {
        flush();
        const items = [];
        while (i < lines.length) {
          const next = listKind(lines[i]);
          if (next && next.kind === item.kind) { items.push([next.text]); i++; continue; }
          if (!next && items.length && CONTINUATION.test(lines[i])) { items[items.length - 1].push(lines[i].trim()); i++; continue; }
          break;
        }
        out.push('<' + item.kind + '>' + items.map((it) => '<li>' + it.map(inline).join('<br>') + '</li>').join('') +
          '</' + item.kind + '>');
        continue;
      }
      paragraph.push(line);
      i++;
    }
    flush();
    return out.join('');
  }

  root.OrvelaMarkdown = { render, escape };
})(typeof window !== 'undefined' ? window : globalThis);
