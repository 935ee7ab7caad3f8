#!/usr/bin/env bash
# Installs what building and testing need and is not there yet: Debian packages
# through apt (with sudo when not root) and the npm packages of package-lock.json.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  python3 python3-brotli
  libwebkit2gtk-4.1-dev libcurl4-openssl-dev libsqlite3-dev libbrotli-dev
  nlohmann-json3-dev libasio-dev libgtest-dev libgmock-dev
  webkit2gtk-driver xvfb xauth dbus-x11 at-spi2-core
  openssl unzip sqlite3
  libicu-dev
  python3-gi gir1.2-glib-2.0 dbus-daemon
  locales
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# node: the machine's own when it is new enough; else Debian's.
if ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 20 ]; then
  echo "setup: node $major found; the JavaScript tests need node 20 or later" >&2
  exit 1
fi

# npm packages, exactly as package-lock.json pins them; skipped when unchanged.
stamp=node_modules/.orvela-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "setup: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" > "$stamp"
fi
