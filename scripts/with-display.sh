#!/usr/bin/env bash
# Runs a command with an X display: the session's own when DISPLAY is set, else a
# private Xvfb on a free display number, stopped when the command ends.
set -euo pipefail

if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "with-display: DISPLAY is not set and Xvfb is not installed (run scripts/setup.sh)" >&2
  exit 1
fi

log=$(mktemp "${TMPDIR:-/tmp}/orvela-xvfb.XXXXXX")
number=$(mktemp "${TMPDIR:-/tmp}/orvela-xvfb-display.XXXXXX")
xvfb_pid=
stop_xvfb() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -f "$log" "$number"
}
trap stop_xvfb EXIT
trap 'exit 130' INT TERM

# The server picks a free display number itself and writes it once it is ready,
# so runs started at the same time never end up on one server.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$number" >"$log" 2>&1 &
xvfb_pid=$!
display=
for _ in $(seq 1 200); do
  # The number is complete once its line ends.
  if [ -s "$number" ] && [ -z "$(tail -c 1 "$number")" ]; then
    display=$(tr -dc 0-9 <"$number")
    break
  fi
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$display" ]; then
  echo "with-display: Xvfb did not start" >&2
  cat "$log" >&2
  exit 1
fi

export DISPLAY=":$display"
status=0
"$@" || status=$?
exit "$status"
