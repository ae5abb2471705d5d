#!/usr/bin/env bash
# The wizard server's memory under connection pressure: a real installer (seeded, serving the
# form) holding 8,300 connections that each sent a 63 KiB head and stopped, then another one
# holding 9,000 idle connections. Each line gives the installer's peak resident memory and
# whether a new GET / was still answered.
#
#   bench/server_memory.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?usage: bench/server_memory.sh BUILD_DIR}" && pwd)"
work="$(mktemp -d)"
installer=""
cleanup() {
  if [[ -n "$installer" ]]; then kill "$installer" 2>/dev/null || true; wait 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# Both sides need a descriptor per connection.
ulimit -n "$(ulimit -Hn)"

run_with() {
  rm -rf "$work/iot"
  mkdir -p "$work/iot"
  printf 'bench-secret' | "$build/vx-handoff" seed -dir "$work/iot" \
    -server-url http://127.0.0.1:9 -access-key bench -secret-stdin >/dev/null
  local port
  port="$("$build/tests/load_test" --free-port)"
  "$build/installer" -addr "127.0.0.1:$port" -target-dir "$work/iot" >"$work/out" 2>&1 &
  installer=$!
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  "$build/tests/load_test" --port "$port" --pid "$installer" "$@"
  kill "$installer"
  wait "$installer" 2>/dev/null || true
  installer=""
}

run_with --hold-heads 8300 --head-bytes $((63 * 1024))
run_with --hold-idle 9000
