#!/usr/bin/env bash
# A complete local demo on one machine (Debian 12, as root): builds everything, starts a throwaway
# PostgreSQL cluster with an empty database, a local release service with a sample release, seeds
# the installation directory and starts the installer. Open the printed address and install.
# Ctrl-C stops everything this script started.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
port="${DEMO_PORT:-1324}"

scripts/deps.sh --demo
# Only what the demo runs: the installer, the handoff tool and the demo's own pieces.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target installer vx-handoff release_service standin-system sample_release

demo="$root/demo"
rm -rf "$demo"
mkdir -p "$demo/iot" "$demo/release"
pids=()
cleanup() {
  trap - INT TERM EXIT
  echo
  echo "stopping the demo"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  pkill -f "$demo/iot/bin/standin-system" 2>/dev/null || true
  [[ -n "${VX_TEST_PG_DIR:-}" ]] && "$root/scripts/pg_cluster.sh" stop "$VX_TEST_PG_DIR"
}
trap cleanup INT TERM EXIT

echo "== PostgreSQL"
eval "$(scripts/pg_cluster.sh start)"
pg_port="${VX_TEST_PG_URL##*:}"
pg_port="${pg_port%%/*}"
psql -q "$VX_TEST_PG_URL" -c "CREATE DATABASE iot"

echo "== release service with a sample release"
build/tests/sample_release --out "$demo/release" --standin build/tests/standin-system \
  --tool build/vx-handoff --with-migrations >/dev/null
printf 'demo-secret-key' >"$demo/release/secret"
build/tests/release_service --dir "$demo/release" --access-key demo-access-key \
  --secret-file "$demo/release/secret" >"$demo/release-service.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q '^URL ' "$demo/release-service.log" 2>/dev/null && break; sleep 0.1; done
release_url="$(sed -n 's/^URL //p' "$demo/release-service.log")"
echo "release service: $release_url"

echo "== seed the installation directory"
printf 'demo-secret-key' | build/vx-handoff seed -dir "$demo/iot" -server-url "$release_url" \
  -access-key demo-access-key -secret-stdin

cat <<INFO

== the installer
Fill the form with these values (the rest may keep their defaults):
  HTTP 地址      :$port            (the installed system takes over this address)
  登录账号/密码  admin / any 6-20 characters
  数据库主机     127.0.0.1       数据库端口 $pg_port
  数据库名称     iot             数据库用户名 postgres (empty password)
Redis and MQTT settings are only recorded for the installed system.

INFO
build/installer -addr ":$port" -target-dir "$demo/iot" &
pids+=($!)
wait "${pids[-1]}" || true
echo "the installer has ended: the installation is done. Ctrl-C stops PostgreSQL and the release service."
wait
