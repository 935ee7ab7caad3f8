#!/usr/bin/env bash
# Runs a command with an X display: the session's own when DISPLAY is set, else a
# private Xvfb on the first free display number, stopped when the command ends.
set -euo pipefail

if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "with-display: DISPLAY is not set and Xvfb is not installed (run scripts/setup.sh)" >&2
  exit 1
fi

log=$(mktemp "${TMPDIR:-/tmp}/orvela-xvfb.XXXXXX")
xvfb_pid=
stop_xvfb() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -f "$log"
}
trap stop_xvfb EXIT
trap 'exit 130' INT TERM

display=90
while :; do
  while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >"$log" 2>&1 &
  xvfb_pid=$!
  # Ready once its socket exists; a lost race for the number ends the server.
  for _ in $(seq 1 100); do
    [ -e "/tmp/.X11-unix/X$display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$xvfb_pid" 2>/dev/null && [ -e "/tmp/.X11-unix/X$display" ]; then break; fi
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
  display=$((display + 1))
  if [ "$display" -gt 400 ]; then
    echo "with-display: no free display for Xvfb" >&2
    cat "$log" >&2
    exit 1
  fi
done

export DISPLAY=":$display"
status=0
"$@" || status=$?
exit "$status"
