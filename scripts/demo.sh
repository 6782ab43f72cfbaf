#!/usr/bin/env bash
# Starts the loopback game server from tools/, then runs quill's main jobs against it.
# HOME points at a scratch directory so the user's own server list is left alone.
set -euo pipefail
build=${1:-build}
quill="$build/src/main/quill"
scratch=$(mktemp -d)
trap 'kill "${server_pid:-0}" 2>/dev/null || true; rm -rf "$scratch"' EXIT
export HOME="$scratch"

step() { printf '\n$ %s\n' "$*"; "$@"; }

if [ -x "$build/tools/server/quill-demo-server" ]; then
  "$build/tools/server/quill-demo-server" --port 0 --port-file "$scratch/port" --view 2 2>"$scratch/server.log" &
  server_pid=$!
  for _ in $(seq 50); do [ -s "$scratch/port" ] && break; sleep 0.1; done
  port=$(cat "$scratch/port")
  step "$quill" servers add demo 127.0.0.1 --port "$port"
  step "$quill" servers list
  step "$quill" servers ping
  step "$quill" login-play 127.0.0.1 Steve --port "$port"
  step "$quill" login-play 127.0.0.1 Alex --port "$port" --chunks 25
  printf '\n$ cat server.log   # what the loopback server checked\n'
  cat "$scratch/server.log"
fi
step "$quill" auth-offline Steve
