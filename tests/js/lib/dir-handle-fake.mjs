// An in-memory folder behind handles shaped like the browser's file-system
// access handles, failing with the same error names (NotFoundError,
// TypeMismatchError, InvalidModificationError, TypeError for a bad name).
//
//   const disk = new MemoryDisk();                 // disk.clock.now: file times (ms)
//   disk.write("notatki/a.md", "tekst");           // set up files (any name, no rules)
//   const root = disk.root("AI");                  // a directory handle on it
//   disk.read("notatki/a.md")                      // Buffer or null
//   disk.files()                                   // every file path, hidden ones included
//   disk.fail("write", /wersje/, "NotAllowedError") // make matching operations fail
//   disk.calls                                     // [{op, path}] of every handle operation
//   const h = disk.hold("sub"); ... await h.reached; h.release() // pause listings of a folder
//
// Names are kept exactly as given (no Unicode normalisation), as on Linux.
// Operations: list, stat (getFile), read (arrayBuffer/text), write (close of a
// writer), create (getFileHandle/getDirectoryHandle with create), remove.

function domError(name, message) {
  return new DOMException(message, name);
}

const NOT_THAT_KIND = { directory: 'The path is not a directory.', file: 'The path is not a file.' };
const notFound = () => domError('NotFoundError', 'A requested file or directory could not be found.');

// The node itself, when it is there and of this kind ('directory' or 'file').
function expectKind(node, kind) {
  if (!node) throw notFound();
  if (node.kind !== kind) throw domError('TypeMismatchError', NOT_THAT_KIND[kind]);
  return node;
}

function toBytes(data) {
  if (typeof data === 'string') return Buffer.from(data, 'utf8');
  if (data instanceof ArrayBuffer) return Buffer.from(new Uint8Array(data));
  if (ArrayBuffer.isView(data)) return Buffer.from(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
  throw new TypeError('unsupported data');
}

function checkName(name) {
  if (typeof name !== 'string' || name === '' || name === '.' || name === '..' || name.includes('/') || name.includes('\\')) {
    throw new TypeError('Name is not allowed.');
  }
}

export class MemoryDisk {
  constructor() {
    this.clock = { now: 1767225600000 };
    this.top = { kind: 'directory', children: new Map() };
    this.calls = [];
    this.failures = [];
  }

  tick(ms = 1) {
    this.clock.now += ms;
    return this.clock.now;
  }

  // Makes every later operation `op` on a path matching `pattern` fail
  // (`times` times, or always).
  fail(op, pattern, name = 'NotReadableError', { times = Infinity, message = 'nie da się' } = {}) {
    const failure = { op, pattern, name, message, times };
    this.failures.push(failure);
    return () => {
      failure.times = 0;
    };
  }

  // Holds every later listing of exactly `path` until release() is called;
  // `reached` resolves when one is held.
  hold(path) {
    let release;
    let reached;
    const gate = new Promise((r) => (release = r));
    const seen = new Promise((r) => (reached = r));
    this.holds = (this.holds || []).concat({ path, gate, reached });
    return { release, reached: seen };
  }

  async held(path) {
    for (const h of this.holds || []) {
      if (h.path === path) {
        h.reached();
        await h.gate;
      }
    }
  }

  clearFailures() {
    this.failures = [];
  }

  check(op, path) {
    this.calls.push({ op, path });
    for (const f of this.failures) {
      if (f.times > 0 && f.op === op && (typeof f.pattern === 'string' ? path.startsWith(f.pattern) : f.pattern.test(path))) {
        f.times--;
        throw f.name === 'TypeError' ? new TypeError(f.message) : domError(f.name, f.message);
      }
    }
  }

  callsOf(op) {
    return this.calls.filter((c) => c.op === op);
  }

  // The node at path segments, or null.
  node(segments) {
    let node = this.top;
    for (const s of segments) {
      if (!node || node.kind !== 'directory') return null;
      node = node.children.get(s) || null;
    }
    return node;
  }

  split(path) {
    return path === '' ? [] : path.split('/');
  }

  write(path, data, { mtime } = {}) {
    const segments = this.split(path);
    let dir = this.top;
    for (const s of segments.slice(0, -1)) {
      let next = dir.children.get(s);
      if (!next) {
        next = { kind: 'directory', children: new Map() };
        dir.children.set(s, next);
      }
      dir = next;
    }
    dir.children.set(segments[segments.length - 1], { kind: 'file', bytes: toBytes(data), mtime: mtime ?? this.clock.now });
  }

  mkdir(path) {
    let dir = this.top;
    for (const s of this.split(path)) {
      let next = dir.children.get(s);
      if (!next) {
        next = { kind: 'directory', children: new Map() };
        dir.children.set(s, next);
      }
      dir = next;
    }
  }

  read(path) {
    const node = this.node(this.split(path));
    return node && node.kind === 'file' ? Buffer.from(node.bytes) : null;
  }

  mtime(path) {
    const node = this.node(this.split(path));
    return node && node.kind === 'file' ? node.mtime : null;
  }

  remove(path) {
    const segments = this.split(path);
    const parent = this.node(segments.slice(0, -1));
    if (parent) parent.children.delete(segments[segments.length - 1]);
  }

  // Every file path below `under` (default: all), sorted.
  files(under = '') {
    const out = [];
    const walk = (node, prefix) => {
      for (const [name, child] of node.children) {
        const p = prefix === '' ? name : prefix + '/' + name;
        if (child.kind === 'file') out.push(p);
        else walk(child, p);
      }
    };
    const start = this.node(this.split(under));
    if (start && start.kind === 'directory') walk(start, under);
    return out.sort();
  }

  root(name = 'folder') {
    return new FakeDirectoryHandle(this, [], name);
  }
}

class FakeHandle {
  constructor(disk, segments, name) {
    this.disk = disk;
    this.segments = segments;
    this.name = name;
  }
  get path() {
    return this.segments.join('/');
  }
  async isSameEntry(other) {
    return !!other && other.disk === this.disk && other.kind === this.kind && other.path === this.path;
  }
  async queryPermission() {
    return 'granted';
  }
  async requestPermission() {
    return 'granted';
  }
}

class FakeDirectoryHandle extends FakeHandle {
  get kind() {
    return 'directory';
  }

  here() {
    return expectKind(this.disk.node(this.segments), 'directory');
  }

  async *values() {
    await this.disk.held(this.path);
    this.disk.check('list', this.path);
    const node = this.here();
    const children = [...node.children.entries()];
    for (const [name, child] of children) {
      const segments = [...this.segments, name];
      yield child.kind === 'directory'
        ? new FakeDirectoryHandle(this.disk, segments, name)
        : new FakeFileHandle(this.disk, segments, name);
    }
  }

  async *keys() {
    for await (const h of this.values()) yield h.name;
  }

  async *entries() {
    for await (const h of this.values()) yield [h.name, h];
  }

  [Symbol.asyncIterator]() {
    return this.entries();
  }

  // The segments of the child `name`, which must be of this kind; with create,
  // a missing one is made as fresh() answers it.
  childSegments(name, kind, create, fresh) {
    checkName(name);
    const segments = [...this.segments, name];
    const node = this.here();
    const child = node.children.get(name);
    if (create) {
      this.disk.check('create', segments.join('/'));
      if (!child) node.children.set(name, fresh());
      else expectKind(child, kind);
    } else {
      expectKind(child, kind);
    }
    return segments;
  }

  async getDirectoryHandle(name, options = {}) {
    const segments = this.childSegments(name, 'directory', options.create, () => ({ kind: 'directory', children: new Map() }));
    return new FakeDirectoryHandle(this.disk, segments, name);
  }

  async getFileHandle(name, options = {}) {
    const segments = this.childSegments(name, 'file', options.create,
      () => ({ kind: 'file', bytes: Buffer.alloc(0), mtime: this.disk.clock.now }));
    return new FakeFileHandle(this.disk, segments, name);
  }

  async removeEntry(name, options = {}) {
    checkName(name);
    const path = [...this.segments, name].join('/');
    this.disk.check('remove', path);
    const node = this.here();
    const child = node.children.get(name);
    if (!child) throw notFound();
    if (child.kind === 'directory' && child.children.size > 0 && !options.recursive) {
      throw domError('InvalidModificationError', 'The directory is not empty.');
    }
    node.children.delete(name);
  }

  async resolve(child) {
    if (!child || child.disk !== this.disk) return null;
    const mine = this.segments;
    if (child.segments.length < mine.length || mine.some((s, i) => child.segments[i] !== s)) return null;
    return child.segments.slice(mine.length);
  }
}

class FakeFileHandle extends FakeHandle {
  get kind() {
    return 'file';
  }

  node() {
    return expectKind(this.disk.node(this.segments), 'file');
  }

  async getFile() {
    this.disk.check('stat', this.path);
    const node = this.node();
    const bytes = node.bytes;
    const disk = this.disk;
    const path = this.path;
    // Like the browser's File: a snapshot that fails to read once the file changed.
    const read = () => {
      disk.check('read', path);
      const now = disk.node(path.split('/'));
      if (!now || now.bytes !== bytes) throw domError('NotReadableError', 'The file changed since it was opened.');
      return new Uint8Array(bytes);
    };
    return {
      name: this.name,
      size: bytes.length,
      lastModified: node.mtime,
      type: '',
      async arrayBuffer() {
        const b = read();
        return b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength);
      },
      async bytes() {
        return read();
      },
      async text() {
        return Buffer.from(read()).toString('utf8');
      },
    };
  }

  async createWritable() {
    this.node();
    const handle = this;
    const chunks = [];
    let done = false;
    return {
      async write(data) {
        if (done) throw new TypeError('closed');
        if (data && typeof data === 'object' && !(data instanceof ArrayBuffer) && !ArrayBuffer.isView(data)) {
          if (typeof data.arrayBuffer === 'function') data = await data.arrayBuffer();
          else data = data.data;
        }
        chunks.push(toBytes(data));
      },
      async close() {
        if (done) throw new TypeError('closed');
        done = true;
        handle.disk.check('write', handle.path);
        const node = handle.node();
        node.bytes = Buffer.concat(chunks);
        node.mtime = handle.disk.tick();
      },
      async abort() {
        done = true;
      },
    };
  }
}
