// The diagram's rules that work on values only: where the columns, project
// groups and cards go, the arrows' curves, the view's fit and zoom, the wheel,
// the mini map's frame, the retry schedule and the stored places. The view
// module (diagram.js) does the DOM and the events around them.

export const COLUMN_WIDTH = 300;
export const ROW_HEIGHT = 96;
export const FIRST_ROW_Y = 70;
export const PROJECT_HEADER_HEIGHT = 40;
// Room for the tool bar above and the legend below the graph.
export const FIT_PADDING = { top: 88, bottom: 104, left: 32, right: 32 };
export const MIN_ZOOM = 0.2;
export const MAX_ZOOM = 1.8;
export const DRAG_THRESHOLD = 3;
export const MINIMAP = { width: 200, height: 150, margin: 5 };
export const FIT_MS = 300;
export const PLACES_KEY = 'orvela:czat:positions-v1';

// Column order. `kind` is the new-file kind a column can be added to from its
// header; those columns are shown even when empty.
export const CATEGORIES = [
  { id: 'instrukcja', label: 'Instrukcja' },
  { id: 'asystent', label: 'Asystenci', kind: 'asystent' },
  { id: 'skill', label: 'Skille', kind: 'skill' },
  { id: 'kontekst', label: 'Kontekst', kind: 'kontekst' },
  { id: 'firma', label: 'Folder firmy' },
  { id: 'projekt', label: 'Projekty', kind: 'projekt' },
  { id: 'notatka', label: 'Notatki' },
  { id: 'magazyn', label: 'Magazyn treści' },
  { id: 'inne', label: 'Inne' },
];
const CATEGORY_IDS = new Set(CATEGORIES.map((c) => c.id));

const polish = new Intl.Collator('pl');
const codeUnitOrder = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
const depth = (path) => path.split('/').length;

export const clampZoom = (k) => Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, k));

// A project's name when its card file has no title: "warsztat-grudzien_2" ->
// "Warsztat grudzien 2".
export function projectName(folderName, title) {
  if (title) return title;
  const spaced = folderName.replace(/[-_]+/g, ' ');
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

function isCardFile(path, folder) {
  if (depth(path) !== 3 || !path.startsWith(folder + '/')) return false;
  const name = path.slice(folder.length + 1).toLowerCase();
  return name === 'readme.md' || name === 'o-projekcie.md';
}

// The projects column's groups: first the files lying directly in a projects
// folder (one group without a name), then one group per project folder.
function projectGroups(files) {
  const loose = [];
  const byFolder = new Map();
  for (const f of files) {
    const segments = f.path.split('/');
    if (segments.length < 3) {
      loose.push(f);
      continue;
    }
    const folder = segments[0] + '/' + segments[1];
    if (!byFolder.has(folder)) byFolder.set(folder, []);
    byFolder.get(folder).push(f);
  }
  const groups = [{ name: null, files: loose }];
  const folders = [...byFolder.keys()].sort((a, b) => polish.compare(a, b) || codeUnitOrder(a, b));
  for (const folder of folders) {
    const members = byFolder.get(folder);
    const card = members.find((f) => isCardFile(f.path, folder) && f.path.toLowerCase().endsWith('/readme.md'))
      || members.find((f) => isCardFile(f.path, folder));
    const rest = members.filter((f) => f !== card)
      .sort((a, b) => depth(a.path) - depth(b.path) || codeUnitOrder(a.path, b.path));
    groups.push({
      name: projectName(folder.split('/')[1], card && card.title),
      folder,
      files: card ? [card, ...rest] : rest,
    });
  }
  return groups;
}

// Only the graph's well-formed files count; a path seen twice is kept once.
function cleanFiles(graph) {
  const seen = new Set();
  const out = [];
  for (const f of (graph && Array.isArray(graph.files) ? graph.files : [])) {
    if (!f || typeof f.path !== 'string' || !f.path || seen.has(f.path)) continue;
    seen.add(f.path);
    out.push({
      path: f.path,
      category: CATEGORY_IDS.has(f.category) ? f.category : 'inne',
      label: typeof f.label === 'string' && f.label ? f.label : f.path.split('/').pop(),
      title: typeof f.title === 'string' ? f.title : '',
    });
  }
  return out;
}

// Nodes (headers, project cards, file cards) at their stored places or their
// column places, and the arrows between file nodes. `places` maps node ids to
// {x, y}; ids it holds that are not nodes any more are simply never asked for.
export function buildLayout(graph, places = new Map()) {
  const files = cleanFiles(graph);
  const byPath = new Map(files.map((f) => [f.path, f]));
  const edges = [];
  const incoming = new Map();
  const outgoing = new Map();
  for (const e of (graph && Array.isArray(graph.edges) ? graph.edges : [])) {
    if (!e || !byPath.has(e.source) || !byPath.has(e.target)) continue;
    edges.push({ id: typeof e.id === 'string' ? e.id : e.source + '->' + e.target, source: e.source, target: e.target });
    outgoing.set(e.source, (outgoing.get(e.source) || 0) + 1);
    incoming.set(e.target, (incoming.get(e.target) || 0) + 1);
  }

  const nodes = [];
  const place = (id, x, y) => {
    const p = places.get(id);
    return p ? { x: p.x, y: p.y } : { x, y };
  };
  let c = 0;
  for (const cat of CATEGORIES) {
    const members = files.filter((f) => f.category === cat.id);
    if (!members.length && !cat.kind) continue;
    const x = c * COLUMN_WIDTH;
    const headerId = 'group:' + cat.id;
    nodes.push({ id: headerId, type: 'header', category: cat.id, label: cat.label, count: members.length, kind: cat.kind || null, ...place(headerId, x, 0) });
    let y = FIRST_ROW_Y;
    const groups = cat.id === 'projekt' ? projectGroups(members) : [{ name: null, files: members }];
    for (const g of groups) {
      if (g.name !== null) {
        const id = 'project:' + g.folder;
        nodes.push({ id, type: 'project', category: cat.id, label: g.name, count: g.files.length, path: g.folder, ...place(id, x, y) });
        y += PROJECT_HEADER_HEIGHT;
      }
      for (const f of g.files) {
        nodes.push({
          id: f.path, type: 'file', category: cat.id, label: f.label, title: f.title, path: f.path,
          incoming: incoming.get(f.path) || 0, outgoing: outgoing.get(f.path) || 0, ...place(f.path, x, y),
        });
        y += ROW_HEIGHT;
      }
    }
    c++;
  }
  const legend = CATEGORIES.filter((cat) => files.some((f) => f.category === cat.id)).map((cat) => cat.id);
  return { nodes, edges, legend, fileCount: files.length };
}

// The horizontal distance of an arrow's control points from its ends. A target
// left of its source would fold the curve back over itself with 0.5 × d, so it
// bows out by a gentle root of the distance instead.
export function controlOffset(d) {
  return d >= 0 ? 0.5 * d : 0.25 * 25 * Math.sqrt(-d);
}

const num = (v) => Math.round(v * 10) / 10;

// From the source's right edge to the target's left edge, both at middle height.
export function arrowPath(source, target) {
  const sx = source.x + (source.w || 0) + 2;
  const sy = source.y + (source.h || 0) / 2;
  const tx = target.x - 2;
  const ty = target.y + (target.h || 0) / 2;
  const o = controlOffset(target.x - source.x);
  return 'M' + num(sx) + ' ' + num(sy) + 'C' + num(sx + o) + ' ' + num(sy) + ' ' + num(tx - o) + ' ' + num(ty) + ' ' + num(tx) + ' ' + num(ty);
}

// The closed chevron at an arrow's end, 14 by 14 units with its tip on the end
// point, turned along the curve's last tangent. All heads of the lower layer go
// into one path, so thousands of arrows paint as two shapes.
export function arrowHead(source, target) {
  const sx = source.x + (source.w || 0) + 2;
  const sy = source.y + (source.h || 0) / 2;
  const tx = target.x - 2;
  const ty = target.y + (target.h || 0) / 2;
  const o = controlOffset(target.x - source.x);
  // The tangent at the end runs from the second control point, or from the
  // start when both control points sit on the ends.
  let dx = o > 0 ? o : tx - sx;
  let dy = o > 0 ? 0 : ty - sy;
  const len = Math.hypot(dx, dy) || 1;
  dx /= len;
  dy /= len;
  const pt = (back, side) => num(tx - dx * back - dy * side) + ' ' + num(ty - dy * back + dx * side);
  return 'M' + pt(12, -6) + 'L' + num(tx) + ' ' + num(ty) + 'L' + pt(12, 6) + 'L' + pt(9, 0) + 'Z';
}

// A rounded rectangle as a closed sub-path (the mini map draws each colour's
// nodes as one path).
export function roundedRect(x, y, w, h, r) {
  const rr = num(Math.max(0, Math.min(r, w / 2, h / 2)));
  return 'M' + num(x + rr) + ' ' + num(y) + 'h' + num(w - 2 * rr) + 'a' + rr + ' ' + rr + ' 0 0 1 ' + rr + ' ' + rr
    + 'v' + num(h - 2 * rr) + 'a' + rr + ' ' + rr + ' 0 0 1 ' + -rr + ' ' + rr
    + 'h' + num(-(w - 2 * rr)) + 'a' + rr + ' ' + rr + ' 0 0 1 ' + -rr + ' ' + -rr
    + 'v' + num(-(h - 2 * rr)) + 'a' + rr + ' ' + rr + ' 0 0 1 ' + rr + ' ' + -rr + 'Z';
}

// The nodes' bounds in graph coordinates, at least 1 by 1.
export function nodeBounds(nodes) {
  if (!nodes.length) return { x: 0, y: 0, w: 1, h: 1 };
  let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
  for (const n of nodes) {
    minX = Math.min(minX, n.x);
    minY = Math.min(minY, n.y);
    maxX = Math.max(maxX, n.x + (n.w || 0));
    maxY = Math.max(maxY, n.y + (n.h || 0));
  }
  return { x: minX, y: minY, w: Math.max(1, maxX - minX), h: Math.max(1, maxY - minY) };
}

// The view that shows `bounds` in a canvas of width × height: scaled to fit
// inside the padding, centred, then pushed off any side whose margin is less
// than its padding (margins measured on the centred view, so opposite sides
// that both fall short cancel out as far as they are equal).
export function fitView(bounds, width, height) {
  const k = clampZoom(Math.min(
    (width - FIT_PADDING.left - FIT_PADDING.right) / bounds.w,
    (height - FIT_PADDING.top - FIT_PADDING.bottom) / bounds.h,
  ));
  let x = (width - bounds.w * k) / 2 - bounds.x * k;
  let y = (height - bounds.h * k) / 2 - bounds.y * k;
  const left = x + bounds.x * k;
  const right = width - (x + (bounds.x + bounds.w) * k);
  const top = y + bounds.y * k;
  const bottom = height - (y + (bounds.y + bounds.h) * k);
  x += Math.max(0, FIT_PADDING.left - left) - Math.max(0, FIT_PADDING.right - right);
  y += Math.max(0, FIT_PADDING.top - top) - Math.max(0, FIT_PADDING.bottom - bottom);
  return { x, y, k };
}

// Zoom to k (limited) keeping the screen point (px, py) over the same graph point.
export function zoomAt(view, px, py, k) {
  const k2 = clampZoom(k);
  return { x: px - (px - view.x) * k2 / view.k, y: py - (py - view.y) * k2 / view.k, k: k2 };
}

// deltaMode 0 pixels, 1 lines, 2 pages; Ctrl is how a touchpad reports a pinch.
export function wheelFactor(deltaY, deltaMode, ctrl) {
  const s = deltaMode === 1 ? 0.05 : deltaMode === 2 ? 1 : 0.002;
  return Math.pow(2, -deltaY * s * (ctrl ? 10 : 1));
}

export function easeInOutCubic(t) {
  return t < 0.5 ? 4 * t * t * t : 1 - Math.pow(-2 * t + 2, 3) / 2;
}

// The view between `from` and `to` at time fraction t (0..1), eased.
export function tweenView(from, to, t) {
  const e = easeInOutCubic(Math.min(1, Math.max(0, t)));
  return { x: from.x + (to.x - from.x) * e, y: from.y + (to.y - from.y) * e, k: from.k + (to.k - from.k) * e };
}

// Wait before the retry after the n-th network failure in a row (n from 0):
// 3, 6, 12, 24 s, then every 30 s.
export function retryDelay(n) {
  return Math.min(3000 * Math.pow(2, n), 30000);
}

// The mini map's frame: the union of the nodes' bounds and the visible area
// (both in graph coordinates), scaled to fit the map inside its margin and
// centred. A graph point (gx, gy) is drawn at ((gx - ox) × scale, (gy - oy) × scale).
export function miniMapFrame(bounds, visible) {
  const x0 = Math.min(bounds.x, visible.x);
  const y0 = Math.min(bounds.y, visible.y);
  const x1 = Math.max(bounds.x + bounds.w, visible.x + visible.w);
  const y1 = Math.max(bounds.y + bounds.h, visible.y + visible.h);
  const w = Math.max(1, x1 - x0);
  const h = Math.max(1, y1 - y0);
  const scale = Math.min((MINIMAP.width - 2 * MINIMAP.margin) / w, (MINIMAP.height - 2 * MINIMAP.margin) / h);
  return { scale, ox: x0 - (MINIMAP.width / scale - w) / 2, oy: y0 - (MINIMAP.height / scale - h) / 2 };
}

// The part of the graph the canvas shows, in graph coordinates.
export function visibleArea(view, width, height) {
  return { x: -view.x / view.k, y: -view.y / view.k, w: width / view.k, h: height / view.k };
}

// Stored places: a JSON object from node id to {x, y}. Storage that cannot be
// read or parsed, and entries without two finite numbers, count as none.
export function parsePlaces(text) {
  const places = new Map();
  if (typeof text !== 'string') return places;
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    return places;
  }
  if (!data || typeof data !== 'object' || Array.isArray(data)) return places;
  for (const [id, p] of Object.entries(data)) {
    if (p && Number.isFinite(p.x) && Number.isFinite(p.y)) places.set(id, { x: p.x, y: p.y });
  }
  return places;
}

export function serializePlaces(nodes) {
  const out = Object.create(null);
  for (const n of nodes) out[n.id] = { x: Math.round(n.x), y: Math.round(n.y) };
  return JSON.stringify(out);
}

export function statsText(fileCount, arrowCount, graph) {
  let text = fileCount + ' plików · ' + arrowCount + ' powiązań';
  if (graph && graph.truncated) text += ' (pokazuję część)';
  const skipped = graph && Number(graph.skipped);
  if (skipped > 0) {
    const limit = graph.limits && Number(graph.limits.maxFileBytes);
    const kb = limit > 0 ? Math.round(limit / 1000) : 200;
    text += ' · pominięte: ' + skipped + ' (ponad ' + kb + ' KB)';
  }
  return text;
}

export function fileTooltip(node) {
  return node.path + '\nCzyta go: ' + node.incoming + ' · Wskazuje: ' + node.outgoing + '\nKliknij, żeby edytować.';
}
