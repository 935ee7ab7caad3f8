#!/usr/bin/env python3
"""Turns the site folder into the asset bundle that is built into the program.

Every file of the site becomes one entry keyed by "/" + its relative path. On the
way in:
- every HTML page gets the desktop tags right after its charset declaration, and
  nonce placeholders on its style elements and remote script elements; pages are
  edited as text at the positions the HTML tokenizer reports, never re-serialised;
- a page NAME.html that only redirects to NAME/ is left out (the server resolves
  NAME/ to NAME.html first, so it would redirect to itself forever);
- every .js file gets the deployment settings in place of `/*@deployment*/{}`;
- /__desktop/build.json records the build.

Then each file is compressed with Brotli (identical streams stored once), the
script hashes of the content security policy are computed from the files as
served, and the path table is laid out as a perfect hash. The output is a .bin
with the streams, a .S that embeds it and a .cpp with the tables. The processed
site can also be staged as plain files for inspection and the JS tests.
"""
import argparse
import base64
import datetime
import hashlib
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import brotli

sys.path.insert(0, str(Path(__file__).resolve().parent))
import gen_deployment  # noqa: E402

SCRIPT_NONCE_PLACEHOLDER = "__orvela_script_nonce__"
STYLE_NONCE_PLACEHOLDER = "__orvela_style_nonce__"
DEPLOYMENT_MARKER = "/*@deployment*/{}"
DESKTOP_TAGS = (
    '\n<link rel="stylesheet" href="/__desktop/desktop.css">'
    '\n<script src="/__desktop/bridge.js"></script>'
    '\n<script src="/__desktop/folder.js"></script>'
)
DESKTOP_PATHS = ("/__desktop/desktop.css", "/__desktop/bridge.js", "/__desktop/folder.js")
BUILD_RECORD_KEY = "/__desktop/build.json"
BROTLI_QUALITY = 11
BROTLI_WINDOW = 22


class BundleError(Exception):
    pass


# ---------------------------------------------------------------------------
# Pages

def policy_hash(data: bytes) -> str:
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode("ascii") + "'"


def attribute_spans(tag_text: str):
    """(name lower-cased, start, end) of each attribute of a start tag's text, as
    the HTML tokenizer splits them."""
    i = 1
    n = len(tag_text)
    while i < n and tag_text[i] not in " \t\n\r\f/>":
        i += 1
    spans = []
    while i < n:
        while i < n and tag_text[i] in " \t\n\r\f/":
            i += 1
        if i >= n or tag_text[i] == ">":
            break
        start = i
        i += 1  # a name may begin with "="
        while i < n and tag_text[i] not in " \t\n\r\f/>=":
            i += 1
        name = tag_text[start:i].lower()
        j = i
        while j < n and tag_text[j] in " \t\n\r\f":
            j += 1
        if j < n and tag_text[j] == "=":
            j += 1
            while j < n and tag_text[j] in " \t\n\r\f":
                j += 1
            if j < n and tag_text[j] in "\"'":
                close = tag_text.find(tag_text[j], j + 1)
                i = n - 1 if close < 0 else close + 1
            else:
                while j < n and tag_text[j] not in " \t\n\r\f>":
                    j += 1
                i = j
        spans.append((name, start, i))
    return spans


class PageScanner(html.parser.HTMLParser):
    """Collects, with their offsets in the page text, what the build changes."""

    # Elements whose content is text up to their end tag, as a browser with
    # scripting on reads them: a "<style>" inside a title is no style element.
    CDATA_CONTENT_ELEMENTS = ("script", "style", "title", "textarea", "xmp", "iframe", "noembed",
                              "noframes", "noscript")

    def __init__(self, text: str):
        super().__init__(convert_charrefs=True)
        self.text = text
        self.line_starts = [0]
        for m in re.finditer("\n", text):
            self.line_starts.append(m.end())
        self.charset_end = None
        self.head_end = None
        self.edits = []           # (offset, length to remove, text to insert)
        self.inline_scripts = []  # text content of inline scripts, document order
        self.script_srcs = []
        self.redirect_targets = []
        self._inline_start = None

    def source_offset(self) -> int:
        line, col = self.getpos()
        return self.line_starts[line - 1] + col

    def handle_starttag(self, tag, attrs):
        start = self.source_offset()
        tag_text = self.get_starttag_text()
        end = start + len(tag_text)
        values = {}
        for name, value in attrs:
            values.setdefault(name, value)
        if tag == "meta" and self.charset_end is None and is_charset_declaration(values):
            self.charset_end = end
        if tag == "meta" and (values.get("http-equiv") or "").lower() == "refresh":
            target = refresh_target(values.get("content") or "")
            if target is not None:
                self.redirect_targets.append(target)
        if tag == "head" and self.head_end is None:
            self.head_end = end
        if tag == "style":
            self.set_nonce(start, tag_text, STYLE_NONCE_PLACEHOLDER)
        if tag == "script":
            src = values.get("src")
            if src is None:
                self._inline_start = end
            else:
                self.script_srcs.append(src)
                if src.lower().startswith("http"):
                    self.set_nonce(start, tag_text, SCRIPT_NONCE_PLACEHOLDER)

    def handle_endtag(self, tag):
        if tag == "script" and self._inline_start is not None:
            content = self.text[self._inline_start:self.source_offset()]
            self._inline_start = None
            if content:
                self.inline_scripts.append(content)
                self.redirect_targets.extend(script_redirect_targets(content))

    def set_nonce(self, tag_start: int, tag_text: str, placeholder: str):
        attribute = f'nonce="{placeholder}"'
        for name, a, b in attribute_spans(tag_text):
            if name == "nonce":
                self.edits.append((tag_start + a, b - a, attribute))
                return
        self.edits.append((tag_start + len(tag_text) - 1, 0, " " + attribute))


def script_text(source: str) -> str:
    """A script element's text as the browser hashes it: the HTML parser turns
    CR LF and lone CR into LF, and NUL into U+FFFD, before the script sees it."""
    return source.replace("\r\n", "\n").replace("\r", "\n").replace("\0", "\ufffd")


def is_charset_declaration(attrs: dict) -> bool:
    if "charset" in attrs:
        return True
    return ((attrs.get("http-equiv") or "").lower() == "content-type"
            and "charset" in (attrs.get("content") or "").lower())


def refresh_target(content: str):
    m = re.search(r"url\s*=\s*['\"]?([^'\"]*)", content, re.I)
    return m.group(1).strip() if m else None


SCRIPT_REDIRECT = re.compile(
    r"location(?:\.href)?\s*=\s*(['\"])(.*?)\1|location\.(?:replace|assign)\(\s*(['\"])(.*?)\3")


def script_redirect_targets(content: str):
    return [m.group(2) if m.group(1) else m.group(4) for m in SCRIPT_REDIRECT.finditer(content)]


class Page:
    def __init__(self, key: str, text: str, has_head: bool, inline_scripts, redirect_targets):
        self.key = key
        self.text = text
        self.has_head = has_head
        self.inline_scripts = inline_scripts
        self.redirect_targets = redirect_targets


def process_page(key: str, text: str) -> Page:
    scanner = PageScanner(text)
    scanner.feed(text)
    scanner.close()
    insert_at = scanner.charset_end if scanner.charset_end is not None else scanner.head_end
    has_head = insert_at is not None
    if has_head:
        present = [p for p in DESKTOP_PATHS if p in scanner.script_srcs or f'href="{p}"' in text]
        if present:
            raise BundleError(f"{key}: already links {', '.join(present)}; the build inserts the desktop tags itself")
    edits = list(scanner.edits)
    if has_head:
        edits.append((insert_at, 0, DESKTOP_TAGS))
    for offset, length, insert in sorted(edits, key=lambda e: e[0], reverse=True):
        text = text[:offset] + insert + text[offset + length:]
    return Page(key, text, has_head, scanner.inline_scripts, scanner.redirect_targets)


def is_loop_redirect(page: Page, keys: set) -> bool:
    """NAME.html that sends the window to NAME/ while NAME/index.html exists."""
    if not page.key.endswith(".html"):
        return False
    name = page.key[: -len(".html")]
    if name + "/index.html" not in keys:
        return False
    from urllib.parse import urljoin, urlsplit
    for target in page.redirect_targets:
        path = urlsplit(urljoin("https://bundle.invalid" + page.key, target)).path
        if path in (name, name + "/"):
            return True
    return False


# ---------------------------------------------------------------------------
# The bundle

class Entry:
    def __init__(self, key: str, data: bytes):
        self.key = key
        self.data = data
        self.inline_hashes = []
        self.stream = None  # index into the distinct streams


def read_site(site: Path):
    files = []
    for path in sorted(site.rglob("*")):
        if path.is_file():
            rel = path.relative_to(site).as_posix()
            key = "/" + rel
            if not key.isascii() or any(c.isspace() for c in key):
                raise BundleError(f"{rel}: bundle paths must be ASCII without blanks")
            files.append((key, path.read_bytes()))
    return files


def source_commit(site: Path) -> str:
    try:
        out = subprocess.run(["git", "-C", str(site), "rev-parse", "--short=8", "HEAD"],
                             capture_output=True, text=True, check=True).stdout.strip()
        if re.fullmatch(r"[0-9a-f]{8}", out):
            return out
    except (OSError, subprocess.CalledProcessError):
        pass
    return "00000000"


def build_time() -> str:
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    when = (datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch
            else datetime.datetime.now(datetime.timezone.utc))
    return when.strftime("%Y-%m-%dT%H:%M:%SZ")


def deployment_json(context: Path) -> str:
    settings = gen_deployment.load(context)
    settings.pop("security_policy", None)
    return json.dumps(settings, ensure_ascii=False, separators=(",", ":"))


def build_entries(site: Path, context: Path, source_label: str):
    files = read_site(site)
    keys = {key for key, _ in files}
    if BUILD_RECORD_KEY in keys:
        raise BundleError(f"{BUILD_RECORD_KEY[1:]} is written by the build; remove it from the site")
    deployment = deployment_json(context)
    entries = []
    removed = []
    pages = fragments = 0
    for key, data in files:
        if key.endswith(".html"):
            # Pages are served as they are stored but for their nonces, so their
            # text must be valid UTF-8 here, once, rather than mended per response.
            try:
                text = data.decode("utf-8")
            except UnicodeDecodeError as e:
                raise BundleError(f"{key[1:]}: not valid UTF-8 (byte {e.start})") from None
            page = process_page(key, text)
            if page.has_head and is_loop_redirect(page, keys):
                removed.append(key[1:])
                continue
            if page.has_head:
                pages += 1
            else:
                fragments += 1
            entry = Entry(key, page.text.encode("utf-8"))
            entry.inline_hashes = [policy_hash(script_text(s).encode("utf-8")) for s in page.inline_scripts]
        elif key.endswith(".js"):
            entry = Entry(key, data.replace(DEPLOYMENT_MARKER.encode(), deployment.encode("utf-8")))
        else:
            entry = Entry(key, data)
        entries.append(entry)
    record = {
        "built_at": build_time(),
        "source": source_label,
        "source_commit": source_commit(site),
        "pages": pages,
        "fragments_without_head": fragments,
        "removed_loop_redirects": removed,
        "selftest": False,
    }
    entries.append(Entry(BUILD_RECORD_KEY, (json.dumps(record, indent=2) + "\n").encode("utf-8")))
    entries.sort(key=lambda e: e.key.encode())
    return entries


def brotli_stream(data: bytes) -> bytes:
    return brotli.compress(data, quality=BROTLI_QUALITY, lgwin=BROTLI_WINDOW)


def compress_all(datas, cache: Path):
    """The Brotli stream of each content, from the cache when it was made before.
    New streams are made on a few processes when there is much to compress."""
    def cached_path(data):
        return cache / f"{hashlib.sha256(data).hexdigest()}-q{BROTLI_QUALITY}w{BROTLI_WINDOW}.br"

    streams = {}
    missing = []
    for data in datas:
        if data in streams:
            continue
        path = cached_path(data)
        if path.exists():
            streams[data] = path.read_bytes()
        else:
            streams[data] = None
            missing.append(data)
    if sum(len(d) for d in missing) > (1 << 20):
        from concurrent.futures import ProcessPoolExecutor
        with ProcessPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
            made = list(pool.map(brotli_stream, missing, chunksize=4))
    else:
        made = [brotli_stream(d) for d in missing]
    cache.mkdir(parents=True, exist_ok=True)
    for data, stream in zip(missing, made):
        streams[data] = stream
        path = cached_path(data)
        tmp = path.with_name(path.name + f".{os.getpid()}.tmp")
        tmp.write_bytes(stream)
        tmp.replace(path)
    return [streams[d] for d in datas]


# ---------------------------------------------------------------------------
# Perfect hash: bucket = h(seed, key) % buckets, slot = h(displacement[bucket], key) % n.
# asset_bundle.cpp computes the same function.

MASK = (1 << 64) - 1


def key_hash(seed: int, key: bytes) -> int:
    x = 0xCBF29CE484222325 ^ seed
    for b in key:
        x = ((x ^ b) * 0x100000001B3) & MASK
    x ^= x >> 30
    x = (x * 0xBF58476D1CE4E5B9) & MASK
    x ^= x >> 27
    x = (x * 0x94D049BB133111EB) & MASK
    x ^= x >> 31
    return x


def perfect_hash(keys):
    """Returns (seed, displacements, slot of each key) with every key in a slot of
    its own among len(keys) slots."""
    n = len(keys)
    if n == 0:
        return 0, [0], []
    bucket_count = max(1, (n + 3) // 4)
    for seed in range(1, 1000):
        buckets = [[] for _ in range(bucket_count)]
        for i, k in enumerate(keys):
            buckets[key_hash(seed, k) % bucket_count].append(i)
        order = sorted(range(bucket_count), key=lambda b: -len(buckets[b]))
        taken = [False] * n
        slots = [None] * n
        displacements = [0] * bucket_count
        ok = True
        for b in order:
            members = buckets[b]
            if not members:
                continue
            for d in range(1, 200000):
                cand = [key_hash(d, keys[i]) % n for i in members]
                if len(set(cand)) == len(cand) and not any(taken[s] for s in cand):
                    for i, s in zip(members, cand):
                        taken[s] = True
                        slots[i] = s
                    displacements[b] = d
                    break
            else:
                ok = False
                break
        if ok:
            return seed, displacements, slots
    raise BundleError("no perfect hash found for the bundle's paths")


# ---------------------------------------------------------------------------
# Output

def cpp_string(text: str) -> str:
    return gen_deployment.cpp_string(text)


def write_if_changed(path: Path, data: bytes):
    if path.exists() and path.read_bytes() == data:
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_bytes(data)
    tmp.replace(path)


def emit(entries, out_dir: Path, name: str, cache: Path):
    streams = []
    stream_index = {}
    blob = bytearray()
    for e, s in zip(entries, compress_all([e.data for e in entries], cache)):
        if s not in stream_index:
            stream_index[s] = (len(blob), len(s))
            blob += s
        e.stream = stream_index[s]
        streams.append(s)
    blob_size = max(1, len(blob))
    if not blob:
        blob += b"\0"

    keys = [e.key.encode() for e in entries]
    seed, displacements, slots = perfect_hash(keys)
    by_slot = [None] * len(entries)
    for e, s in zip(entries, slots):
        by_slot[s] = e

    script_hashes = sorted({policy_hash(e.data) for e in entries if e.key.endswith(".js")})
    inline = []
    ranges = []
    for e in by_slot:
        ranges.append((len(inline), len(e.inline_hashes)))
        inline.extend(e.inline_hashes)

    blob_symbol = f"orvela_{name}_bundle_blob"
    bin_path = out_dir / f"{name}_bundle.bin"
    write_if_changed(bin_path, bytes(blob))
    blob_digest = hashlib.sha256(blob).hexdigest()
    asm = "\n".join([
        f"/* Generated by context/gen_bundle.py. Do not edit. Streams: {blob_digest} */",
        '\t.section .rodata',
        f'\t.globl {blob_symbol}',
        f'\t.hidden {blob_symbol}',
        f'\t.type {blob_symbol}, @object',
        '\t.balign 16',
        f'{blob_symbol}:',
        f'\t.incbin "{bin_path.resolve()}"',
        f'\t.size {blob_symbol}, {blob_size}',
        '\t.section .note.GNU-stack,"",@progbits',
        "",
    ])
    write_if_changed(out_dir / f"{name}_bundle.S", asm.encode())

    def hash_list(items):
        return ",\n".join(f"    PolicyHash{{PolicyHash::Kind::script, {cpp_string(h)}}}" for h in items)

    lines = [
        "// Generated by context/gen_bundle.py. Do not edit.",
        '#include "app/bundle_tables.hpp"',
        "",
        f'extern "C" const std::uint8_t {blob_symbol}[{blob_size}];',
        "",
        "namespace orvela::app::generated {",
        "namespace {",
        f"constinit const std::array<AssetBundle::Entry, {len(by_slot)}> entries{{{{",
        ",\n".join(f"    AssetBundle::Entry{{{cpp_string(e.key)}, "
                   f"std::span<const std::uint8_t>({blob_symbol} + {e.stream[0]}, {e.stream[1]})}}"
                   for e in by_slot),
        "}};",
        f"constinit const std::array<std::uint32_t, {len(displacements)}> displacements{{{{",
        "    " + ", ".join(str(d) for d in displacements),
        "}};",
        f"constinit const std::array<PolicyHash, {len(script_hashes)}> script_hashes{{{{",
        hash_list(script_hashes),
        "}};",
        f"constinit const std::array<PolicyHash, {len(inline)}> inline_hashes{{{{",
        hash_list(inline),
        "}};",
        f"constinit const std::array<PageHashRange, {len(ranges)}> page_hashes{{{{",
        ",\n".join(f"    PageHashRange{{{a}, {c}}}" for a, c in ranges),
        "}};",
        "}  // namespace",
        "",
        f"extern const BundleTables {name};",
        f"constinit const BundleTables {name}{{",
        "    entries, displacements, " + f"{seed}u,",
        "    script_hashes, inline_hashes, page_hashes,",
        f"    {cpp_string(SCRIPT_NONCE_PLACEHOLDER)}, {cpp_string(STYLE_NONCE_PLACEHOLDER)},",
        "};",
        "",
        "}  // namespace orvela::app::generated",
        "",
    ]
    write_if_changed(out_dir / f"{name}_bundle.cpp", "\n".join(lines).encode())
    return {
        "entries": len(entries),
        "streams": len(stream_index),
        "stored": len(blob),
        "per_entry": sum(len(s) for s in streams),
        "plain": sum(len(e.data) for e in entries),
    }


def stage(entries, stage_dir: Path):
    if stage_dir.exists():
        shutil.rmtree(stage_dir)
    for e in entries:
        target = stage_dir / e.key[1:]
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(e.data)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--site", required=True, type=Path, help="the site folder")
    ap.add_argument("--context", required=True, type=Path, help="the folder of deployment.json")
    ap.add_argument("--out-dir", required=True, type=Path, help="where the .bin, .S and .cpp go")
    ap.add_argument("--name", required=True, help="name of the generated table (a C++ identifier)")
    ap.add_argument("--source-label", help="what build.json names as the source (default: the site path)")
    ap.add_argument("--stage", type=Path, help="also write the processed site here as plain files")
    ap.add_argument("--cache", type=Path, help="folder for compressed streams kept between builds")
    args = ap.parse_args(argv)
    if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", args.name):
        ap.error("--name must be a C++ identifier")
    try:
        entries = build_entries(args.site, args.context, args.source_label or str(args.site))
        stats = emit(entries, args.out_dir, args.name, args.cache or args.out_dir / "brotli-cache")
        if args.stage:
            stage(entries, args.stage)
    except BundleError as e:
        print(f"gen_bundle: {e}", file=sys.stderr)
        return 1
    print(f"gen_bundle: {stats['entries']} files, {stats['streams']} streams, "
          f"{stats['stored']} bytes stored ({stats['per_entry']} per entry, {stats['plain']} plain)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
