// The "Mój folder" menu at the top of the Files tab, in the cloud: the folder's
// ZIP copy both ways and, for an administrator, trying the local mode (the
// storage switch). In the local mode the folder bar takes its place.

const ITEMS = [
  { text: "Importuj ZIP", run: (ctx) => ctx.pickImportZip(), importing: true },
  { text: "Importuj folder", run: (ctx) => ctx.pickImportFolder(), importing: true },
  { text: "Eksportuj ZIP", run: (ctx) => ctx.exportFolder() },
  { text: "Próba: tylko na komputerze", run: (ctx) => ctx.switchStorage("local"), admin: true },
];

// The items a user gets: import only where the folder may be imported to, the
// storage switch only for administrators.
export function menuItems(me) {
  const allowed = Boolean(me && me.folder_allowed);
  const admin = Boolean(me && me.admin);
  return ITEMS.filter((item) => (!item.importing || allowed) && (!item.admin || admin));
}

export function install(ctx) {
  const doc = ctx.document;
  const pane = doc.querySelector('[data-cz-pane="pliki"]');
  if (!pane) return;
  const bar = doc.createElement("div");
  bar.className = "cz-folder-menu";
  bar.hidden = true;
  const button = doc.createElement("button");
  button.type = "button";
  button.className = "cz-btn cz-btn-quiet";
  button.id = "cz-folder-menu-open";
  button.setAttribute("aria-haspopup", "menu");
  button.setAttribute("aria-expanded", "false");
  button.textContent = "Mój folder";
  const menu = doc.createElement("div");
  menu.className = "cz-folder-menu-list";
  menu.setAttribute("role", "menu");
  menu.hidden = true;
  bar.append(button, menu);
  pane.prepend(bar);

  const isOpen = () => !menu.hidden;
  const close = () => {
    menu.hidden = true;
    button.setAttribute("aria-expanded", "false");
  };
  const open = () => {
    menu.replaceChildren();
    for (const item of menuItems(ctx.state.me)) {
      const entry = doc.createElement("button");
      entry.type = "button";
      entry.setAttribute("role", "menuitem");
      entry.textContent = item.text;
      entry.addEventListener("click", () => {
        close();
        item.run(ctx);
      });
      menu.append(entry);
    }
    menu.hidden = false;
    button.setAttribute("aria-expanded", "true");
    const first = menu.querySelector("button");
    if (first) first.focus();
  };
  button.addEventListener("click", () => (isOpen() ? close() : open()));
  doc.addEventListener("click", (event) => {
    if (isOpen() && !bar.contains(event.target)) close();
  });
  ctx.onEscape("folder-menu", isOpen, close);

  const render = () => {
    bar.hidden = Boolean(ctx.state.local) || menuItems(ctx.state.me).length === 0;
    if (bar.hidden) close();
  };
  ctx.on("me", render);
  ctx.on("ready", render);
}
