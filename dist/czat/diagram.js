// The chat page's file diagram: the folder as columns of cards with arrows from
// each file to the files it mentions. Loads GET /graph while the view is shown
// (retrying after network failures), lays the nodes out with the rules of
// diagram-layout.js, and handles panning, zooming, dragging (places kept in the
// browser), the highlight of a card's neighbours and the mini map.
//
// Nodes are HTML elements placed by transforms inside one scaled viewport; the
// arrows are SVG paths in two layers (under the nodes, and over them for the
// highlighted card's arrows). Panning and zooming only change transforms.
import * as L from './diagram-layout.js';
import { NEW_FILE_KINDS } from './file-rules.js';

export * from './diagram-layout.js';

const SVG = 'http://www.w3.org/2000/svg';
const TEXT_OFFLINE = 'Brak internetu. Połączę się ponownie, gdy wróci.';
const TEXT_UNREACHABLE = 'Czat chwilowo nie odpowiada. Łączę ponownie...';

export function install(ctx) {
  const diagram = createDiagram(ctx);
  if (!diagram) return;
  ctx.on('view', (name, previous) => {
    if (name === 'diagram') diagram.enter();
    else if (previous === 'diagram') diagram.leave();
  });
  // The Files tab reports every new file list.
  ctx.on('files', () => diagram.filesChanged());
  if (typeof ctx.onEscape === 'function') ctx.onEscape('diagram-add', () => diagram.menuShown(), () => diagram.closeMenu());
  ctx.diagram = diagram;
  if (ctx.state && ctx.state.view === 'diagram') diagram.enter();
}

function createDiagram(ctx) {
  const doc = ctx.document || (ctx.window && ctx.window.document);
  const win = ctx.window || (doc && doc.defaultView);
  const root = doc && doc.getElementById('cz-diagram');
  if (!root) return null;

  // ---- state ----
  let shown = false;
  let requestNo = 0;
  let failures = 0;
  let retryTimer = null;
  let graph = null;
  let nodes = [];
  const byId = new Map();
  const byEl = new WeakMap();
  let edges = [];
  const edgesOf = new Map();
  let places = new Map();
  let view = { x: 0, y: 0, k: 1 };
  let size = { w: 0, h: 0 };
  let measured = false;
  let fitPending = false;
  let bounds = null;
  let anim = null;
  let frame = 0;
  const dirty = new Set();
  let hover = null;
  let lit = [];
  let raised = [];
  let selectedEl = null;
  let gesture = null;
  const pointers = new Map();
  let mapDrag = null;
  let mapFrame = null;
  let menuOpen = false;

  // ---- DOM ----
  const el = (tag, cls, text) => {
    const e = doc.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const svg = (tag, attrs = {}) => {
    const e = doc.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    return e;
  };
  const button = (text, title, onClick, cls = 'cz-dg-btn') => {
    const b = el('button', cls, text);
    b.type = 'button';
    if (title) {
      b.title = title;
      b.setAttribute('aria-label', title);
    }
    b.addEventListener('click', onClick);
    return b;
  };

  const wrap = el('div', 'cz-dg');
  // The dot pattern is the canvas's background, so a pan moves it with one
  // property.
  const canvas = el('div', 'cz-dg-canvas');

  const marker = (id, cat) => {
    const m = svg('marker', { id, viewBox: '0 0 14 14', markerWidth: 14, markerHeight: 14, refX: 13, refY: 7, orient: 'auto', markerUnits: 'strokeWidth', class: 'cz-dg-marker' });
    if (cat) m.setAttribute('data-cat', cat);
    m.append(svg('path', { d: 'M1 1L13 7L1 13L4 7Z' }));
    return m;
  };
  // Both arrow layers live in the scaled viewport with the cards, in graph
  // coordinates, so panning and zooming change one transform. The lower layer
  // is every arrow as one path and every head as another; the arrows of the
  // highlighted card are drawn again, one path each, over the cards.
  const low = svg('svg', { class: 'cz-dg-edges cz-dg-low', 'aria-hidden': 'true' });
  const lowLines = svg('path', { class: 'cz-dg-edge cz-dg-edge-all' });
  const lowHeads = svg('path', { class: 'cz-dg-heads' });
  const lowG = svg('g');
  lowG.append(lowLines, lowHeads);
  low.append(lowG);
  const high = svg('svg', { class: 'cz-dg-edges cz-dg-high', 'aria-hidden': 'true' });
  const highDefs = svg('defs');
  highDefs.append(marker('cz-dg-arrow', null));
  for (const c of L.CATEGORIES) highDefs.append(marker('cz-dg-arrow-' + c.id, c.id));
  const highG = svg('g');
  high.append(highDefs, highG);
  const viewport = el('div', 'cz-dg-viewport');
  viewport.append(low, high);
  canvas.append(viewport);

  const bar = el('div', 'cz-dg-bar');
  bar.dataset.czNodrag = '';
  const stats = el('span', 'cz-dg-stats');
  stats.setAttribute('aria-live', 'polite');
  const addWrap = el('span', 'cz-dg-add-wrap');
  const addToggle = button('Dodaj', null, () => (menuOpen ? closeMenu() : openMenu()));
  addToggle.setAttribute('aria-haspopup', 'menu');
  addToggle.setAttribute('aria-expanded', 'false');
  const menu = el('div', 'cz-dg-menu');
  menu.setAttribute('role', 'menu');
  menu.hidden = true;
  // The same kinds, in the same order, as the new-file dialog.
  for (const { kind, chip } of NEW_FILE_KINDS) {
    const item = button(chip, null, () => {
      closeMenu();
      openNewFile(kind);
    }, 'cz-dg-menu-item');
    item.setAttribute('role', 'menuitem');
    menu.append(item);
  }
  addWrap.append(addToggle, menu);
  const zoomOut = button('−', 'Oddal', () => zoomCentre(1 / 1.2));
  const zoomIn = button('+', 'Przybliż', () => zoomCentre(1.2));
  const fitButton = button('⤢', 'Dopasuj do ekranu', () => fit(L.FIT_MS));
  bar.append(
    stats,
    el('span', 'cz-dg-spacer'),
    button('Odśwież', null, () => load(true)),
    button('Ułóż od nowa', null, resetPlaces),
    addWrap, zoomOut, zoomIn, fitButton,
  );

  const errorBar = el('div', 'cz-dg-error');
  errorBar.dataset.czNodrag = '';
  errorBar.setAttribute('role', 'alert');
  errorBar.hidden = true;
  const errorText = el('span', 'cz-dg-error-text');
  errorBar.append(errorText, button('Spróbuj ponownie', null, () => load(true)));

  const legend = el('div', 'cz-dg-legend');
  legend.dataset.czNodrag = '';

  const map = svg('svg', { class: 'cz-dg-map', width: L.MINIMAP.width, height: L.MINIMAP.height, viewBox: `0 0 ${L.MINIMAP.width} ${L.MINIMAP.height}` });
  map.dataset.czNodrag = '';
  const mapNodes = svg('g', { class: 'cz-dg-map-nodes' });
  const mapPaths = new Map(L.CATEGORIES.map((c) => [c.id, svg('path', { class: 'cz-dg-map-node', 'data-cat': c.id })]));
  mapNodes.append(...mapPaths.values());
  const mapMask = svg('path', { class: 'cz-dg-map-mask', 'fill-rule': 'evenodd' });
  map.append(mapNodes, mapMask);

  wrap.append(canvas, bar, errorBar, legend, map);
  root.replaceChildren(wrap);

  // ---- loading ----
  function load(restart) {
    if (restart) failures = 0;
    clearRetry();
    const mine = ++requestNo;
    let answer;
    try {
      answer = Promise.resolve(ctx.api('GET', '/graph'));
    } catch (e) {
      answer = Promise.reject(e);
    }
    return answer.then((g) => {
      if (mine !== requestNo) return;
      failures = 0;
      graph = g && typeof g === 'object' ? g : { files: [], edges: [] };
      errorBar.hidden = true;
      build();
    }, (err) => {
      if (mine !== requestNo) return;
      const e = err || {};
      // The client is already on its way to the sign-in page.
      if (e.status === 401) return;
      const network = e.status === 0 || e.code === 'siec';
      errorText.textContent = network
        ? (isOnline() ? TEXT_UNREACHABLE : TEXT_OFFLINE)
        : 'Nie udało się wczytać plików: ' + (e.message || String(err));
      errorBar.hidden = false;
      if (network && shown) retryTimer = win.setTimeout(() => {
        retryTimer = null;
        if (shown) load(false);
      }, L.retryDelay(failures++));
    });
  }
  function clearRetry() {
    if (retryTimer !== null) win.clearTimeout(retryTimer);
    retryTimer = null;
  }
  function isOnline() {
    try {
      return typeof ctx.online === 'function' ? ctx.online() !== false : win.navigator.onLine !== false;
    } catch {
      return true;
    }
  }

  // ---- stored places ----
  function storage() {
    try {
      return win.localStorage;
    } catch {
      return null;
    }
  }
  function readPlaces() {
    try {
      return L.parsePlaces(storage().getItem(L.PLACES_KEY));
    } catch {
      return new Map();
    }
  }
  function savePlaces() {
    places = new Map(nodes.map((n) => [n.id, { x: Math.round(n.x), y: Math.round(n.y) }]));
    try {
      storage().setItem(L.PLACES_KEY, L.serializePlaces(nodes));
    } catch {
      // A full or refused storage loses only the places.
    }
  }
  function resetPlaces() {
    try {
      storage().removeItem(L.PLACES_KEY);
    } catch {
      // Nothing stored that could be read either.
    }
    fitPending = true;
    if (graph) build();
  }

  // ---- building ----
  function build() {
    // A card being dragged keeps where it was let go of by the new layout.
    if (gesture) endGestures();
    places = readPlaces();
    const layout = L.buildLayout(graph, places);
    nodes = layout.nodes;
    byId.clear();
    edgesOf.clear();
    dirty.clear();
    lit = [];
    raised = [];
    selectedEl = null;
    const frag = doc.createDocumentFragment();
    frag.append(low);
    for (const n of nodes) {
      n.w = 0;
      n.h = 0;
      n.el = renderNode(n);
      byId.set(n.id, n);
      byEl.set(n.el, n);
      place(n);
      frag.append(n.el);
    }
    frag.append(high);
    viewport.replaceChildren(frag);

    edges = layout.edges.map((e) => {
      const rec = { source: byId.get(e.source), target: byId.get(e.target), el: null };
      for (const id of [e.source, e.target]) {
        if (!edgesOf.has(id)) edgesOf.set(id, []);
        edgesOf.get(id).push(rec);
      }
      return rec;
    });
    lowLines.removeAttribute('d');
    lowHeads.removeAttribute('d');
    highG.replaceChildren();

    stats.textContent = L.statsText(layout.fileCount, edges.length, graph);
    legend.replaceChildren(...layout.legend.map((id) => {
      const item = el('span', 'cz-dg-legend-item');
      const swatch = el('span', 'cz-dg-swatch');
      swatch.dataset.cat = id;
      item.append(swatch, doc.createTextNode(L.CATEGORIES.find((c) => c.id === id).label));
      return item;
    }));

    measured = false;
    if (readSize()) measureAndRoute();
    if (hover && !byId.has(hover)) hover = null;
    highlight();
    if (fitPending && measured) fit(L.FIT_MS);
    else scheduleRedraw();
  }

  function renderNode(n) {
    const card = el('div', 'cz-dg-node cz-dg-' + n.type);
    card.dataset.cat = n.category;
    card.dataset.czNodeId = n.id;
    if (n.type === 'header') {
      card.append(el('span', 'cz-dg-head-label', n.label), el('span', 'cz-dg-count', String(n.count)));
      if (n.kind) {
        const add = button('+', 'Dodaj: ' + n.label.toLowerCase(), () => openNewFile(n.kind), 'cz-dg-head-add');
        add.dataset.czNodrag = '';
        card.append(add);
      }
    } else if (n.type === 'project') {
      card.title = 'Projekt: ' + n.label + '\n' + n.path + '/';
      card.append(el('span', 'cz-dg-project-label', n.label), el('span', 'cz-dg-count', String(n.count)));
    } else {
      card.tabIndex = 0;
      card.title = L.fileTooltip(n);
      card.append(el('div', 'cz-dg-label', n.label));
      if (n.title) card.append(el('div', 'cz-dg-title', n.title));
      card.append(el('div', 'cz-dg-path', n.path));
    }
    return card;
  }

  function place(n) {
    n.el.style.transform = `translate(${n.x}px, ${n.y}px)`;
  }

  function readSize() {
    size = { w: canvas.clientWidth, h: canvas.clientHeight };
    return size.w > 0 && size.h > 0;
  }

  // Sizes of all cards first (one layout), then every arrow and map rectangle.
  function measureAndRoute() {
    for (const n of nodes) {
      n.w = n.el.offsetWidth;
      n.h = n.el.offsetHeight;
    }
    measured = true;
    routeAll();
  }

  // Every arrow, the raised ones, the layers' extent and the mini map's shapes,
  // after the cards were measured or moved.
  function routeAll() {
    let lines = '';
    let heads = '';
    for (const e of edges) {
      lines += L.arrowPath(e.source, e.target);
      heads += L.arrowHead(e.source, e.target);
    }
    lowLines.setAttribute('d', lines);
    lowHeads.setAttribute('d', heads);
    for (const e of raised) e.el.setAttribute('d', L.arrowPath(e.source, e.target));
    bounds = L.nodeBounds(nodes);
    // The layers span the graph with room for the curves that bow out.
    const pad = 400;
    for (const layer of [low, high]) {
      layer.style.left = (bounds.x - pad) + 'px';
      layer.style.top = (bounds.y - pad) + 'px';
      layer.style.width = (bounds.w + 2 * pad) + 'px';
      layer.style.height = (bounds.h + 2 * pad) + 'px';
      layer.setAttribute('viewBox', `${bounds.x - pad} ${bounds.y - pad} ${bounds.w + 2 * pad} ${bounds.h + 2 * pad}`);
    }
    const shapes = new Map();
    for (const n of nodes) {
      shapes.set(n.category, (shapes.get(n.category) || '') + L.roundedRect(n.x, n.y, Math.max(1, n.w), Math.max(1, n.h), 24));
    }
    for (const [cat, path] of mapPaths) {
      if (shapes.has(cat)) path.setAttribute('d', shapes.get(cat));
      else path.removeAttribute('d');
    }
  }

  // ---- drawing ----
  function scheduleRedraw() {
    if (frame) return;
    frame = win.requestAnimationFrame(() => {
      frame = 0;
      redraw();
    });
  }

  let dotsK = 0;
  function redraw() {
    if (dirty.size) {
      for (const n of dirty) place(n);
      dirty.clear();
      routeAll();
    }
    const { x, y, k } = view;
    viewport.style.transform = `translate(${x}px, ${y}px) scale(${k})`;
    const gap = 22 * k;
    if (k !== dotsK) {
      dotsK = k;
      const r = k / 2;
      canvas.style.backgroundImage = `radial-gradient(circle at ${gap / 2}px ${gap / 2}px, var(--cz-dg-dot) ${r}px, transparent ${r + 0.5}px)`;
      canvas.style.backgroundSize = `${gap}px ${gap}px`;
    }
    canvas.style.backgroundPosition = `${x}px ${y}px`;
    drawMap();
  }

  function drawMap() {
    if (!bounds) bounds = L.nodeBounds(nodes);
    const visible = L.visibleArea(view, size.w || 1, size.h || 1);
    const f = L.miniMapFrame(bounds, visible);
    mapNodes.setAttribute('transform', `scale(${f.scale}) translate(${-f.ox} ${-f.oy})`);
    const vx = (visible.x - f.ox) * f.scale;
    const vy = (visible.y - f.oy) * f.scale;
    const vw = visible.w * f.scale;
    const vh = visible.h * f.scale;
    const W = L.MINIMAP.width;
    const H = L.MINIMAP.height;
    mapMask.setAttribute('d', `M0 0H${W}V${H}H0Z M${vx} ${vy}h${vw}v${vh}h${-vw}Z`);
    mapFrame = f;
  }

  function setView(v) {
    view = v;
    scheduleRedraw();
  }

  // ---- fit and zoom ----
  function reducedMotion() {
    try {
      return !!(win.matchMedia && win.matchMedia('(prefers-reduced-motion: reduce)').matches);
    } catch {
      return false;
    }
  }
  function stopAnim() {
    anim = null;
  }
  function fit(ms) {
    if (!readSize() || !nodes.length) {
      fitPending = true;
      return;
    }
    if (!measured) measureAndRoute();
    fitPending = false;
    const to = L.fitView(L.nodeBounds(nodes), size.w, size.h);
    if (!ms || reducedMotion()) {
      stopAnim();
      setView(to);
      return;
    }
    const mine = anim = { from: view, to, start: null, ms };
    const step = (now) => {
      if (anim !== mine) return;
      if (mine.start === null) mine.start = now;
      const t = (now - mine.start) / mine.ms;
      view = L.tweenView(mine.from, mine.to, t);
      redraw();
      if (t < 1) win.requestAnimationFrame(step);
      else anim = null;
    };
    win.requestAnimationFrame(step);
  }
  function zoomCentre(factor) {
    stopAnim();
    readSize();
    setView(L.zoomAt(view, size.w / 2, size.h / 2, view.k * factor));
  }

  // ---- highlight ----
  function openPath() {
    const file = ctx.state && ctx.state.file;
    if (!file || !file.path) return null;
    if (ctx.state.view === 'czat') return null;
    const drawer = doc.getElementById('cz-editor');
    return drawer && !drawer.hidden ? file.path : null;
  }

  function highlight() {
    for (const n of lit) n.el.classList.remove('cz-dg-lit');
    for (const e of raised) e.el = null;
    highG.replaceChildren();
    lit = [];
    raised = [];
    if (selectedEl) selectedEl.classList.remove('cz-dg-selected');
    selectedEl = null;
    const open = openPath();
    const openNode = open && byId.get(open);
    if (openNode && openNode.type === 'file') {
      selectedEl = openNode.el;
      selectedEl.classList.add('cz-dg-selected');
    }
    const focusNode = (hover && byId.get(hover)) || openNode;
    const focus = focusNode && focusNode.type === 'file' ? focusNode : null;
    canvas.classList.toggle('cz-dg-has-focus', !!focus);
    if (!focus) return;
    lit.push(focus);
    for (const e of edgesOf.get(focus.id) || []) {
      lit.push(e.source === focus ? e.target : e.source);
      e.el = svg('path', { class: 'cz-dg-edge', 'data-cat': e.source.category, 'marker-end': 'url(#cz-dg-arrow-' + e.source.category + ')' });
      if (measured) e.el.setAttribute('d', L.arrowPath(e.source, e.target));
      highG.append(e.el);
      raised.push(e);
    }
    for (const n of lit) n.el.classList.add('cz-dg-lit');
  }

  function setHover(id) {
    if (id === hover) return;
    hover = id;
    highlight();
  }

  // ---- opening ----
  function openFile(n) {
    if (typeof ctx.openFile !== 'function') return;
    const shown = ctx.openFile(n.path);
    highlight();
    if (shown && typeof shown.then === 'function') shown.then(highlight, () => {});
  }
  function openNewFile(kind) {
    if (typeof ctx.openNewFile === 'function') ctx.openNewFile(kind);
    else if (typeof ctx.setView === 'function') ctx.setView('pliki');
  }

  // ---- the add menu ----
  function openMenu() {
    menuOpen = true;
    menu.hidden = false;
    addToggle.setAttribute('aria-expanded', 'true');
    doc.addEventListener('pointerdown', outsideMenu, true);
  }
  function closeMenu() {
    if (!menuOpen) return;
    menuOpen = false;
    menu.hidden = true;
    addToggle.setAttribute('aria-expanded', 'false');
    doc.removeEventListener('pointerdown', outsideMenu, true);
  }
  function outsideMenu(e) {
    if (!addWrap.contains(e.target)) closeMenu();
  }

  // ---- gestures ----
  const nodeOf = (target) => {
    const card = target && target.closest ? target.closest('.cz-dg-node') : null;
    return card ? byEl.get(card) || null : null;
  };
  const local = (p) => {
    const r = canvas.getBoundingClientRect();
    return { x: p.x - r.left, y: p.y - r.top };
  };
  const distance = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);
  const midpoint = (a, b) => ({ x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 });

  function startPinch() {
    if (gesture && gesture.type === 'node' && gesture.moved) savePlaces();
    const ids = [...pointers.keys()].slice(0, 2);
    const [a, b] = ids.map((id) => pointers.get(id));
    const m = local(midpoint(a, b));
    gesture = {
      type: 'pinch', ids, d0: Math.max(1, distance(a, b)), k0: view.k,
      gx: (m.x - view.x) / view.k, gy: (m.y - view.y) / view.k,
    };
  }

  canvas.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    if (e.target.closest && e.target.closest('[data-cz-nodrag]')) return;
    stopAnim();
    // A mouse has one pointer: one still listed lost its release elsewhere.
    if (e.pointerType === 'mouse' && pointers.size) endGestures();
    pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    try {
      canvas.setPointerCapture(e.pointerId);
    } catch {
      // Synthetic pointers cannot be captured; the canvas still sees them.
    }
    if (pointers.size === 1) {
      const n = nodeOf(e.target);
      gesture = n
        ? { type: 'node', id: e.pointerId, node: n, sx: e.clientX, sy: e.clientY, ox: n.x, oy: n.y, moved: false }
        : { type: 'pan', id: e.pointerId, sx: e.clientX, sy: e.clientY, ox: view.x, oy: view.y, moved: false };
      if (e.pointerType === 'mouse') e.preventDefault();
    } else if (gesture && gesture.type !== 'pinch') {
      startPinch();
    }
  });

  canvas.addEventListener('pointermove', (e) => {
    if (!gesture) {
      if (e.pointerType === 'mouse' && !pointers.size) {
        const n = nodeOf(e.target);
        setHover(n && n.type === 'file' ? n.id : null);
      }
      return;
    }
    if (!pointers.has(e.pointerId)) return;
    pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    const g = gesture;
    if (g.type === 'pinch') {
      if (!g.ids.includes(e.pointerId)) return;
      const [a, b] = g.ids.map((id) => pointers.get(id));
      const k = L.clampZoom(g.k0 * distance(a, b) / g.d0);
      const m = local(midpoint(a, b));
      setView({ x: m.x - g.gx * k, y: m.y - g.gy * k, k });
      return;
    }
    if (e.pointerId !== g.id) return;
    const dx = e.clientX - g.sx;
    const dy = e.clientY - g.sy;
    if (!g.moved) {
      if (Math.hypot(dx, dy) < L.DRAG_THRESHOLD) return;
      g.moved = true;
    }
    if (g.type === 'node') {
      g.node.x = g.ox + dx / view.k;
      g.node.y = g.oy + dy / view.k;
      dirty.add(g.node);
      scheduleRedraw();
    } else {
      setView({ x: g.ox + dx, y: g.oy + dy, k: view.k });
    }
  });

  function endPointer(e, cancelled) {
    if (!pointers.has(e.pointerId)) return;
    pointers.delete(e.pointerId);
    const g = gesture;
    if (g && (g.type === 'pinch' ? g.ids.includes(e.pointerId) : g.id === e.pointerId)) {
      gesture = null;
      if (g.type === 'node') {
        if (g.moved) savePlaces();
        else if (!cancelled && g.node.type === 'file') openFile(g.node);
      }
    }
    if (e.pointerType === 'touch' || e.pointerType === 'pen') setHover(null);
  }
  canvas.addEventListener('pointerup', (e) => endPointer(e, false));
  canvas.addEventListener('pointercancel', (e) => endPointer(e, true));
  canvas.addEventListener('pointerleave', (e) => {
    if (!gesture && e.pointerType === 'mouse') setHover(null);
  });

  // Ends whatever gesture runs, as a cancelled pointer would.
  function endGestures() {
    if (gesture && gesture.type === 'node' && gesture.moved) savePlaces();
    gesture = null;
    pointers.clear();
    mapDrag = null;
  }

  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    stopAnim();
    readSize();
    const p = local({ x: e.clientX, y: e.clientY });
    setView(L.zoomAt(view, p.x, p.y, view.k * L.wheelFactor(e.deltaY, e.deltaMode, e.ctrlKey)));
  }, { passive: false });

  canvas.addEventListener('focusin', (e) => {
    const n = nodeOf(e.target);
    if (n && n.type === 'file' && n.el === e.target) setHover(n.id);
  });
  canvas.addEventListener('focusout', (e) => {
    const n = nodeOf(e.target);
    if (n && n.id === hover) setHover(null);
  });
  canvas.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    const n = nodeOf(e.target);
    if (!n || n.type !== 'file' || n.el !== e.target) return;
    e.preventDefault();
    openFile(n);
  });

  // The mini map: dragging moves the visible area over the map, so the view
  // moves the other way; its wheel zooms about the canvas centre.
  map.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    stopAnim();
    mapDrag = { id: e.pointerId, x: e.clientX, y: e.clientY };
    try {
      map.setPointerCapture(e.pointerId);
    } catch {
      // As on the canvas.
    }
    e.preventDefault();
  });
  map.addEventListener('pointermove', (e) => {
    if (!mapDrag || e.pointerId !== mapDrag.id || !mapFrame) return;
    const dx = e.clientX - mapDrag.x;
    const dy = e.clientY - mapDrag.y;
    mapDrag.x = e.clientX;
    mapDrag.y = e.clientY;
    const perPixel = view.k / mapFrame.scale;
    setView({ x: view.x - dx * perPixel, y: view.y - dy * perPixel, k: view.k });
  });
  const endMap = (e) => {
    if (mapDrag && e.pointerId === mapDrag.id) mapDrag = null;
  };
  map.addEventListener('pointerup', endMap);
  map.addEventListener('pointercancel', endMap);
  map.addEventListener('wheel', (e) => {
    e.preventDefault();
    stopAnim();
    readSize();
    setView(L.zoomAt(view, size.w / 2, size.h / 2, view.k * L.wheelFactor(e.deltaY, e.deltaMode, e.ctrlKey)));
  }, { passive: false });

  // ---- size and fonts ----
  function onResize() {
    if (!readSize() || !nodes.length) return;
    if (!measured) measureAndRoute();
    if (fitPending) fit(L.FIT_MS);
    else scheduleRedraw();
  }
  // The editor drawer opening or closing changes the open file's highlight.
  const drawer = doc.getElementById('cz-editor');
  if (drawer && typeof win.MutationObserver === 'function') {
    new win.MutationObserver(() => highlight()).observe(drawer, { attributes: true, attributeFilter: ['hidden'] });
  }
  if (typeof win.ResizeObserver === 'function') new win.ResizeObserver(onResize).observe(canvas);
  else win.addEventListener('resize', onResize);
  const fonts = doc.fonts;
  const remeasure = () => {
    if (!nodes.length) return;
    // Hidden cards have no size: measure them once the view is shown again.
    if (!readSize()) {
      measured = false;
      return;
    }
    measureAndRoute();
    scheduleRedraw();
  };
  if (fonts) {
    if (fonts.ready && typeof fonts.ready.then === 'function') fonts.ready.then(remeasure, () => {});
    if (typeof fonts.addEventListener === 'function') fonts.addEventListener('loadingdone', remeasure);
  }

  // ---- the view's life ----
  return {
    enter() {
      shown = true;
      fitPending = true;
      onResize();
      load(true);
    },
    leave() {
      shown = false;
      clearRetry();
      endGestures();
      closeMenu();
      stopAnim();
    },
    filesChanged() {
      if (shown) load(true);
    },
    highlight,
    menuShown: () => menuOpen,
    closeMenu,
    reload: () => load(true),
  };
}
