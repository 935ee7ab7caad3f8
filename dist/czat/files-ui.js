// Small DOM helpers shared by the Files tab, the editor drawer, the new-file
// dialog and the import dialog. Every text goes in as text, never as markup.

// el(doc, "button", {class: "x", type: "button", onclick: fn}, "Text", child, ...)
export function el(doc, tag, attrs, ...children) {
  const node = doc.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value == null || value === false) continue;
    if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
    else if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children) {
    if (child == null || child === false) continue;
    node.append(typeof child === "string" ? doc.createTextNode(child) : child);
  }
  return node;
}

// A message line: text, optionally followed by one action button. `kind` is
// "info", "success" or "error" (for its look).
export function setMessage(node, kind, text, action) {
  node.replaceChildren();
  node.hidden = !text && !action;
  node.dataset.kind = kind || "info";
  if (text) node.append(node.ownerDocument.createTextNode(text));
  if (action) {
    const button = el(node.ownerDocument, "button", { type: "button", class: "cz-link" }, action.label);
    button.addEventListener("click", () => action.run(button));
    node.append(button);
  }
  return node;
}

export function errorMessage(err) {
  return (err && err.message) || "Coś poszło nie tak. Spróbuj ponownie.";
}
