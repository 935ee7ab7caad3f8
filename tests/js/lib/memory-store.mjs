// An in-memory WorkspaceStore (and GraphStore) for the agent's tools and the
// graph builder: text or byte files, an etag per content, a version per write,
// and the write conditions of a real store.
const encoder = new TextEncoder();

export function memoryStore(initial = {}) {
  const files = new Map();
  let counter = 0;
  const nextVersion = () => 'v' + String(++counter).padStart(4, '0');
  const etagOf = (bytes) => '"' + bytes.length + '-' + bytes.reduce((h, b) => (h * 31 + b) >>> 0, 7).toString(16) + '"';
  const set = (path, body) => {
    const bytes = typeof body === 'string' ? encoder.encode(body) : body;
    files.set(path, { body: bytes, etag: etagOf(bytes), versionId: nextVersion(), lastModified: new Date(1700000000000 + counter * 1000).toISOString() });
  };
  for (const [path, body] of Object.entries(initial)) set(path, body);

  const store = {
    puts: [],
    failList: false,
    async list() {
      if (store.failList) throw new Error('folder nie do odczytu');
      return [...files.keys()].sort().map((path) => ({ path, size: files.get(path).body.length, lastModified: files.get(path).lastModified }));
    },
    async get(path) {
      const f = files.get(path);
      return f ? { body: f.body, size: f.body.length, etag: f.etag, versionId: f.versionId, lastModified: f.lastModified } : null;
    },
    async put(path, text, condition) {
      store.puts.push({ path, text, condition });
      const current = files.get(path);
      const conflict = condition && (condition.ifNoneMatch === '*' ? Boolean(current) : !current || current.etag !== condition.ifMatch);
      if (conflict) throw Object.assign(new Error('konflikt'), { code: 'konflikt' });
      const prevVersionId = current ? current.versionId : null;
      set(path, text);
      const now = files.get(path);
      return { versionId: now.versionId, etag: now.etag, prevVersionId };
    },
    // GraphStore side.
    async listWorkspace() { return store.list(); },
    async getFile(sub, path) {
      const f = files.get(path);
      return f ? { body: f.body, lastModified: f.lastModified } : null;
    },
    // Test helpers.
    text(path) { const f = files.get(path); return f ? new TextDecoder().decode(f.body) : null; },
    change(path, body) { set(path, body); },
  };
  return store;
}
