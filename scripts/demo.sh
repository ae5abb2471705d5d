#!/usr/bin/env bash
# A complete local demo on one machine (Debian 12, as root): builds everything, starts a throwaway
# PostgreSQL cluster with an empty database, a local release service with a sample release, seeds
# the installation directory and starts the installer. Open the printed address and install.
# Ctrl-C stops everything this script started, the installed system included.
#   DEMO_PORT        the installer's port (default 1324); the installed system takes it over
#   DEMO_FRONT_PORT  where the installed system also serves its front ends (default 80: the
#                    result page's links carry no port)
#   DEMO_DB_PASSWORD the password of the demo database's user "iot" (default iot-demo-password)
#   DEMO_RANGES      "no": the release service ignores Range requests, so an interrupted
#                    download starts again from zero instead of resuming (default yes)
#   DEMO_DELAY_MS    a pause between 64 KiB pieces of every file (a slow link; default 0)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
port="${DEMO_PORT:-1324}"
front_port="${DEMO_FRONT_PORT:-80}"
db_password="${DEMO_DB_PASSWORD:-iot-demo-password}"

scripts/deps.sh --demo
# Only what the demo runs: the installer, the handoff tool and the demo's own pieces.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target installer vx-handoff release_service standin-system sample_release

demo="$root/demo"
rm -rf "$demo"
mkdir -p "$demo/iot" "$demo/release"
pids=()
installer_group=""
cleanup() {
  trap - INT TERM EXIT
  echo
  echo "stopping the demo"
  # The installer leads a process group of its own, which the system it starts stays in.
  if [[ -n "$installer_group" ]]; then kill -TERM -- "-$installer_group" 2>/dev/null || true; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n "$installer_group" ]]; then
    for _ in $(seq 50); do kill -0 -- "-$installer_group" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$installer_group" 2>/dev/null || true
  fi
  if [[ -n "${VX_TEST_PG_DIR:-}" ]]; then "$root/scripts/pg_cluster.sh" stop "$VX_TEST_PG_DIR"; fi
}
trap cleanup INT TERM EXIT

echo "== PostgreSQL"
eval "$(scripts/pg_cluster.sh start)"
pg_port="${VX_TEST_PG_URL##*:}"
pg_port="${pg_port%%/*}"
# A user with a password, as on a real server: a wrong password fails here too.
psql -q "$VX_TEST_PG_URL" -v password="$db_password" <<'SQL'
CREATE ROLE iot LOGIN PASSWORD :'password';
CREATE DATABASE iot OWNER iot;
SQL

echo "== release service with a sample release"
build/tests/sample_release --out "$demo/release" --standin build/tests/standin-system \
  --tool build/vx-handoff --with-migrations --front-end-addr ":$front_port" \
  --keep-on-shutdown >/dev/null
printf 'demo-secret-key' >"$demo/release/secret"
build/tests/release_service --dir "$demo/release" --access-key demo-access-key \
  --secret-file "$demo/release/secret" --ranges "${DEMO_RANGES:-yes}" \
  --delay-ms "${DEMO_DELAY_MS:-0}" >"$demo/release-service.log" 2>&1 &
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
  数据库名称     iot             数据库用户名 iot    数据库密码 $db_password
Redis and MQTT settings are only recorded for the installed system.
Then the installed system serves its front ends on http://localhost:$front_port/ (the result
page's links, e.g. http://localhost/device/ for port 80) and http://localhost:$port/.

INFO
# A session and process group of its own (setsid does not fork here: a background job of a
# script is no group leader), so that stopping the demo reaches the system it starts too.
setsid build/installer -addr ":$port" -target-dir "$demo/iot" &
installer_group=$!
wait "$installer_group" || true
# Said as it happened: an installation leaves the handoff file for the system it started.
if [[ -f "$demo/iot/.handoff" ]]; then
  echo "the installer has ended after an installation into $demo/iot; the installed system"
  echo "serves http://localhost:$port/ and http://localhost:$front_port/. Ctrl-C stops it,"
  echo "PostgreSQL and the release service."
else
  echo "the installer has ended without an installation (nothing was installed into $demo/iot)."
  echo "Ctrl-C stops PostgreSQL and the release service."
fi
wait
