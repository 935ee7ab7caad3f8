// The Files tab's rules on plain values: new-file slugs, paths and starting
// texts, the tree's order and the lines shown after an import.
import { test } from "node:test";
import assert from "node:assert/strict";
import { importDistModule } from "./lib/dist-modules.mjs";

const rules = await importDistModule("czat/files.js");

test("slugs of typed names", () => {
  const cases = [
    ["Łódź Plan", "lodz-plan"],
    ["  Zażółć GĘŚLĄ jaźń! ", "zazolc-gesla-jazn"],
    ["@Sprzedawca", "sprzedawca"],
    ["/notatki/x", "notatki-x"],
    ["Café déjà vu", "cafe-deja-vu"],
    ["--Plan 2026--", "plan-2026"],
    ["Ñandú über", "nandu-uber"],
    ["!!!", ""],
    ["", ""],
    ["a".repeat(70), "a".repeat(60)],
  ];
  for (const [name, slug] of cases) assert.equal(rules.slugify(name), slug, name);
});

test("paths of new files by kind, and the projects folder the folder already uses", () => {
  const cases = [
    ["asystent", "Łódź Plan", [], "asystenci/lodz-plan.md"],
    ["kontekst", "Oferta 2026", [], "kontekst/oferta-2026.md"],
    ["skill", "Podsumuj!", [], "skille/podsumuj/SKILL.md"],
    ["projekt", "Łódź Plan", [], "projekty/lodz-plan/README.md"],
    ["projekt", "Łódź Plan", ["projects/a/README.md", "kontekst/ja.md"], "projects/lodz-plan/README.md"],
    ["projekt", "Łódź Plan", ["projects/a/README.md", "projekty/b/README.md"], "projekty/lodz-plan/README.md"],
    ["projekt", "Łódź Plan", ["stare/projects/a.md"], "projekty/lodz-plan/README.md"],
    ["plik", "/notatki/Nowy plik.md", [], "notatki/Nowy plik.md"],
    ["plik", "  ", [], null],
    ["asystent", "???", [], null],
  ];
  for (const [kind, name, paths, want] of cases) assert.equal(rules.newFilePath(kind, name, paths), want, kind + " " + name);
});

test("starting texts of the five kinds, byte for byte", () => {
  assert.equal(rules.newFileContent("asystent", " @Sprzedawca Ola "),
    "# Sprzedawca Ola\n\n" +
    "Jestem asystentem od ... (jednym zdaniem: czym się zajmuję).\n\n" +
    "Komunikuję się po polsku, krótko i konkretnie.\n\n" +
    "## Z czego korzystam\n\n" +
    "- `ja.md`\n- `higiena.md`\n\n" +
    "## Czego nie robię\n\n" +
    "- \n");
  assert.equal(rules.newFileContent("kontekst", "Oferta"), "# Oferta\n\n");
  assert.equal(rules.newFileContent("skill", "Podsumuj Spotkanie"),
    "---\nname: podsumuj-spotkanie\ndescription: (kiedy użyć tego skilla, jednym zdaniem)\n---\n\n" +
    "# /podsumuj-spotkanie\n\n## Kroki\n\n1. \n");
  assert.equal(rules.newFileContent("projekt", "Warsztat grudzień"), "# Warsztat grudzień\n\nCel projektu:\n\nNastępny krok:\n");
  assert.equal(rules.newFileContent("plik", "notatki/a.md"), "");
});

test("the tree: folders first, then files, each in Polish order, nested", () => {
  const tree = rules.buildTree([
    { path: "zima.md", size: 1 },
    { path: "łąka.md", size: 2 },
    { path: "lato.md", size: 3 },
    { path: "żaby/b.md", size: 4 },
    { path: "Ala/x.md", size: 5 },
    { path: "żaby/ćma/a.md", size: 6 },
    { path: "żaby/a.md", size: 7 },
  ]);
  const flat = (node, depth = 0) => [
    ...node.dirs.flatMap((d) => [" ".repeat(depth) + d.name + "/", ...flat(d.node, depth + 1)]),
    ...node.files.map((f) => " ".repeat(depth) + f.name),
  ];
  assert.deepEqual(flat(tree), ["Ala/", " x.md", "żaby/", " ćma/", "  a.md", " a.md", " b.md", "lato.md", "łąka.md", "zima.md"]);
  assert.equal(tree.dirs[1].node.dirs[0].path, "żaby/ćma");
});

test("a folder keeps the user's choice, else opens around the open file", () => {
  const cases = [
    [{}, "kontekst", "kontekst/ja.md", true],
    [{}, "kontekst", "kontekstowy/ja.md", false],
    [{}, "kontekst", null, false],
    [{ kontekst: true }, "kontekst", null, true],
    [{ kontekst: false }, "kontekst", "kontekst/ja.md", false],
    [{}, "a", "a/b/c.md", true],
  ];
  for (const [dirs, dir, open, want] of cases) assert.equal(rules.isFolderOpen(dirs, dir, open), want, JSON.stringify([dirs, dir, open]));
});

test("the import summary lists at most twelve paths of each kind", () => {
  const many = Array.from({ length: 13 }, (_, i) => "p" + (i + 1) + ".md");
  assert.deepEqual(rules.importSummaryLines({ imported: 2, overwritten: [], skipped: [] }), ["Zaimportowano plików: 2."]);
  assert.deepEqual(rules.importSummaryLines({
    imported: 13,
    overwritten: many,
    skipped: [{ path: ".DS_Store", reason: "plik albo folder ukryty" }, { path: "big.pdf", reason: "plik większy niż 2 MB" }],
  }), [
    "Zaimportowano plików: 13.",
    "Nadpisano (13): " + many.slice(0, 12).join(", ") + " i inne. Poprzednie wersje są w historii pliku.",
    "Pominięto (2): .DS_Store (plik albo folder ukryty), big.pdf (plik większy niż 2 MB).",
  ]);
  const twelve = many.slice(0, 12).map((path) => ({ path, reason: "r" }));
  assert.equal(rules.importSummaryLines({ imported: 0, skipped: twelve })[1], "Pominięto (12): " + twelve.map((s) => s.path + " (r)").join(", ") + ".");
});

test("the version a restore expects to replace", () => {
  const v = (versionId, isLatest, deleteMarker = false) => ({ versionId, isLatest, deleteMarker });
  const cases = [
    [[v("v3", true), v("v2", false)], "v3"],
    [[v("m3", true, true), v("v2", false)], null],
    [[v("v3", false), v("v2", false)], null],
    [[v("v2", false), v("v3", true)], "v3"],
    [[], null],
  ];
  for (const [versions, want] of cases) assert.equal(rules.expectedCurrentVersion(versions), want);
});

test("paths and version ids are percent-encoded in queries", () => {
  assert.equal(rules.fileQuery("a b/ż&x=1#?.md"), "/file?path=a%20b%2F%C5%BC%26x%3D1%23%3F.md");
  assert.equal(rules.fileQuery("a.md", "v1&b"), "/file?path=a.md&version_id=v1%26b");
});
