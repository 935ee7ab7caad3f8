#!/usr/bin/env python3
"""Turns context/deployment.json and the security policy template into the C++
header of deployment constants. Page scripts get the same values from the bundle
generator, so the core and the pages always agree on the host lists."""
import json
import sys
from pathlib import Path
from urllib.parse import urlsplit


def load(context_dir: Path) -> dict:
    settings = json.loads((context_dir / "deployment.json").read_text(encoding="utf-8"))
    template = (context_dir / "security-policy.txt").read_text(encoding="utf-8").strip()
    settings["security_policy"] = template.format(**settings)
    check(settings)
    return settings


def check(s: dict) -> None:
    for key in ("public_host_suffixes", "login_host_suffixes"):
        for suffix in s[key]:
            if not suffix.startswith(".") or suffix != suffix.lower():
                sys.exit(f"deployment.json: {key} entry {suffix!r} must be lower case and begin with '.'")
    for key in ("public_hosts", "own_site_hosts"):
        for host in s[key]:
            if host != host.lower():
                sys.exit(f"deployment.json: {key} entry {host!r} must be lower case")
    if s["site_origin"].endswith("/"):
        sys.exit("deployment.json: site_origin must not end with '/'")
    # The page bridge hands only these hosts to the gateway; a service address
    # outside them could never be reached from a page.
    for key, value in s.items():
        if key.endswith("_endpoint") and not reachable(s, value):
            sys.exit(f"deployment.json: {key} {value!r} must be an https address on a backend host")


def reachable(s: dict, address: str) -> bool:
    parts = urlsplit(address)
    host = parts.hostname or ""
    if parts.scheme != "https" or parts.port not in (None, 443) or parts.username or parts.netloc != parts.netloc.lower():
        return False
    if host in s["public_hosts"] or host == s["api_host"]:
        return True
    return any(len(host) > len(x) and host.endswith(x) for x in s["public_host_suffixes"] + s["login_host_suffixes"])


def cpp_string(text: str) -> str:
    out = ['"']
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= byte < 0x7F:
            out.append(ch)
        else:
            out.append(f'\\x{byte:02x}""')
    out.append('"')
    return "".join(out)


def cpp_value(name: str, value) -> str:
    if isinstance(value, str):
        return f"inline constexpr std::string_view {name} = {cpp_string(value)};"
    if isinstance(value, list):
        items = ", ".join(f"std::string_view{{{cpp_string(v)}}}" for v in value)
        return f"inline constexpr std::array<std::string_view, {len(value)}> {name}{{{items}}};"
    if isinstance(value, dict):
        return "\n".join(cpp_value(f"{name}_{k.upper()}", v) for k, v in value.items())
    raise SystemExit(f"deployment.json: unsupported value for {name}")


def header(settings: dict) -> str:
    lines = [
        "// Generated from context/deployment.json by context/gen_deployment.py. Do not edit.",
        "#pragma once",
        "#include <array>",
        "#include <string_view>",
        "namespace orvela::deployment {",
    ]
    for key, value in settings.items():
        lines.append(cpp_value(key.upper(), value))
    lines.append("}  // namespace orvela::deployment")
    return "\n".join(lines) + "\n"


def main() -> None:
    context_dir = Path(sys.argv[1])
    out = Path(sys.argv[2])
    text = header(load(context_dir))
    if not out.exists() or out.read_text(encoding="utf-8") != text:
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
