/* Folder import archives: plans an import of dropped or chosen files with the
   chat API's path rules and writes uncompressed ZIP archives for POST /import. */
(function (root) {
  'use strict';

  const KNOWN = ['asystenci', 'kontekst', 'skille', 'notatki', 'projekty', 'magazyn-tresci'];
  const WRAP = 'orvela-import';
  const MAX_FILE_BYTES = 2097152;
  const CHUNK_BYTES = 3670016;
  const MAX_SEGMENTS = 8;
  const MAX_PATH_CHARS = 300;
  const MAX_SEGMENT_CHARS = 120;
  const SYSTEM_FILES = ['thumbs.db', 'desktop.ini', 'icon\r'];
  const DEFAULT_LIMITS = { maxFiles: 1000, maxWorkspaceBytes: 26214400 };
  const MIB = 1048576;
  const END_RECORD_BYTES = 22;

  const encoder = new TextEncoder();

  const CRC_TABLE = (function () {
    const table = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      table[n] = c >>> 0;
    }
    return table;
  })();

  function crc32(bytes) {
    let c = 0xffffffff;
    for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  }

  function utf8(text) {
    return encoder.encode(String(text));
  }

  function entrySize(path, size) {
    const nameBytes = utf8(path).length;
    return 30 + nameBytes + size + 46 + nameBytes;
  }

  function asBytes(data) {
    if (data instanceof Uint8Array) return data;
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    if (typeof data === 'string') return utf8(data);
    if (data == null) return new Uint8Array(0);
    throw new TypeError('buildZip: data must be bytes or text');
  }

  // DOS time and date of the local time of `now`.
  function dosTimeDate(now) {
    const d = now instanceof Date ? now : new Date(now == null ? Date.now() : now);
    const time = d.getHours() * 2048 + d.getMinutes() * 32 + Math.floor(d.getSeconds() / 2);
    const date = Math.max(d.getFullYear() - 1980, 0) * 512 + (d.getMonth() + 1) * 32 + d.getDate();
    return { time, date };
  }

  function buildZip(entries, now) {
    const { time, date } = dosTimeDate(now);
    const files = entries.map((e) => {
      const name = utf8(e.path);
      const data = asBytes(e.data);
      return { name, data, crc: crc32(data) };
    });
    let total = END_RECORD_BYTES;
    for (const f of files) total += 30 + 46 + 2 * f.name.length + f.data.length;
    const out = new Uint8Array(total);
    const view = new DataView(out.buffer);
    let pos = 0;
    const u16 = (v) => { view.setUint16(pos, v, true); pos += 2; };
    const u32 = (v) => { view.setUint32(pos, v >>> 0, true); pos += 4; };
    const put = (bytes) => { out.set(bytes, pos); pos += bytes.length; };

    const offsets = [];
    for (const f of files) {
      offsets.push(pos);
      u32(0x04034b50); u16(20); u16(0x0800); u16(0); u16(time); u16(date);
      u32(f.crc); u32(f.data.length); u32(f.data.length); u16(f.name.length); u16(0);
      put(f.name);
      put(f.data);
    }
    const dirStart = pos;
    files.forEach((f, i) => {
      u32(0x02014b50); u16(0x031e); u16(20); u16(0x0800); u16(0); u16(time); u16(date);
      u32(f.crc); u32(f.data.length); u32(f.data.length); u16(f.name.length);
      u16(0); u16(0); u16(0); u16(0); u32(0x81a40000); u32(offsets[i]);
      put(f.name);
    });
    const dirSize = pos - dirStart;
    u32(0x06054b50); u16(0); u16(0); u16(files.length); u16(files.length);
    u32(dirSize); u32(dirStart); u16(0);
    return out;
  }

  function cleanPath(path) {
    let p = String(path == null ? '' : path).replace(/\\/g, '/').replace(/^\/+/, '');
    if (p.startsWith('./')) p = p.slice(2);
    return p.normalize('NFC');
  }

  function skipReason(path, size, maxFileBytes) {
    const segs = path.split('/');
    if (!path || segs.some((s) => s === '')) return 'niepoprawna ścieżka';
    if (/[\u0000-\u001f\u007f]/.test(path)) return 'niedozwolone znaki w nazwie';
    if (segs.includes('__MACOSX')) return 'plik systemowy macOS';
    if (segs.includes('node_modules')) return 'folder node_modules';
    if (segs.some((s) => s.startsWith('.'))) return 'plik albo folder ukryty';
    if (SYSTEM_FILES.includes(segs[segs.length - 1].toLowerCase())) return 'plik systemowy';
    if (segs.some((s) => s === '..' || s.length > MAX_SEGMENT_CHARS)) return 'za długa albo niedozwolona nazwa';
    if (size > maxFileBytes) return 'plik większy niż ' + Math.round(maxFileBytes / MIB) + ' MB';
    return null;
  }

  function chooseMode(paths) {
    if (paths.length === 0) return { mode: 'wrap', wrapper: null };
    const first = paths[0].split('/')[0];
    const shared = paths.every((p) => p.includes('/') && p.split('/')[0] === first);
    if (!shared) return { mode: 'wrap', wrapper: null };
    return { mode: KNOWN.includes(first) ? 'keep' : 'strip', wrapper: first };
  }

  function limitMessage(finalCount, finalBytes, limits) {
    if (finalCount > limits.maxFiles) {
      return 'Po imporcie folder miałby ' + finalCount + ' plików, a limit to ' + limits.maxFiles +
        '. Wybierz mniejszy folder albo usuń zbędne pliki.';
    }
    if (finalBytes > limits.maxWorkspaceBytes) {
      return 'Po imporcie folder zająłby ' + (finalBytes / MIB).toFixed(1).replace('.', ',') +
        ' MB, a limit to ' + Math.round(limits.maxWorkspaceBytes / MIB) + ' MB.';
    }
    return null;
  }

  function cutIntoChunks(items, chunkBytes) {
    const chunks = [];
    let current = null;
    let used = 0;
    for (const item of items) {
      const cost = entrySize(item.raw, item.size);
      if (!current || (current.length > 0 && used + cost > chunkBytes)) {
        current = [];
        chunks.push(current);
        used = END_RECORD_BYTES;
      }
      current.push(item);
      used += cost;
    }
    return chunks;
  }

  function planImport(files, options) {
    const opts = options || {};
    const maxFileBytes = opts.maxFileBytes || MAX_FILE_BYTES;
    const chunkBytes = opts.chunkBytes || CHUNK_BYTES;
    const given = opts.limits || {};
    const limits = {
      maxFiles: given.maxFiles != null ? given.maxFiles : DEFAULT_LIMITS.maxFiles,
      maxWorkspaceBytes: given.maxWorkspaceBytes != null ? given.maxWorkspaceBytes : DEFAULT_LIMITS.maxWorkspaceBytes,
    };

    const kept = [];
    const skipped = [];
    for (const f of files || []) {
      const path = cleanPath(f.path);
      const size = Number(f.size) || 0;
      const reason = skipReason(path, size, maxFileBytes);
      if (reason) skipped.push({ path: path || String(f.path == null ? '' : f.path), reason });
      else kept.push({ path, size, file: f.file });
    }

    const { mode, wrapper } = chooseMode(kept.map((k) => k.path));
    const items = [];
    const taken = new Set();
    for (const k of kept) {
      const raw = mode === 'wrap' ? WRAP + '/' + k.path : k.path;
      const landing = mode === 'strip' ? k.path.split('/').slice(1).join('/') : k.path;
      let reason = null;
      if (raw.split('/').length > MAX_SEGMENTS) reason = 'ścieżka głębsza niż 8 poziomów';
      else if (raw.length > MAX_PATH_CHARS) reason = 'za długa ścieżka';
      else if (taken.has(landing)) reason = 'powtórzona ścieżka';
      if (reason) { skipped.push({ path: k.path, reason }); continue; }
      taken.add(landing);
      items.push({ raw, path: landing, size: k.size, file: k.file });
    }
    items.sort((a, b) => (a.raw < b.raw ? -1 : a.raw > b.raw ? 1 : 0));

    const existingSizes = new Map();
    let existingBytes = 0;
    for (const e of opts.existing || []) {
      const size = Number(e.size) || 0;
      existingSizes.set(e.path, size);
      existingBytes += size;
    }
    const overwritten = [];
    let newFiles = 0;
    let bytes = 0;
    let finalBytes = existingBytes;
    for (const item of items) {
      bytes += item.size;
      if (existingSizes.has(item.path)) {
        overwritten.push(item.path);
        finalBytes += item.size - existingSizes.get(item.path);
      } else {
        newFiles += 1;
        finalBytes += item.size;
      }
    }
    const finalCount = existingSizes.size + newFiles;

    return {
      mode,
      wrapper,
      items,
      skipped,
      chunks: cutIntoChunks(items, chunkBytes),
      bytes,
      overwritten,
      newFiles,
      finalCount,
      finalBytes,
      overLimit: limitMessage(finalCount, finalBytes, limits),
    };
  }

  root.OrvelaZipStore = {
    buildZip,
    planImport,
    crc32,
    entrySize,
    KNOWN,
    WRAP,
    CHUNK_BYTES,
    MAX_FILE_BYTES,
  };
})(typeof window !== 'undefined' ? window : globalThis);
