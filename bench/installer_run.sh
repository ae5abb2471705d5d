#!/usr/bin/env bash
# The whole installer in the benchmark: a release with a 1 GiB system file and the zip and
# tar.gz front ends, served by the local release service, installed through POST /setup into a
# fresh database of the PostgreSQL cluster of VX_TEST_PG_URL. Prints every event of the run with
# its time, and the installer's peak memory.
#
#   VX_TEST_PG_URL=postgres://... bench/installer_run.sh BUILD_DIR [BIG_FILE_MIB]
set -euo pipefail
build="$(cd "${1:?usage: bench/installer_run.sh BUILD_DIR [BIG_FILE_MIB]}" && pwd)"
big_mib="${2:-1024}"
: "${VX_TEST_PG_URL:?start PostgreSQL first: eval \"\$(scripts/pg_cluster.sh start)\"}"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

database="bench_run_$$"
psql -q "$VX_TEST_PG_URL" -c "CREATE DATABASE $database"
pg_port="${VX_TEST_PG_URL##*:}"
pg_port="${pg_port%%/*}"

mkdir -p "$work/release" "$work/iot"
"$build/tests/sample_release" --out "$work/release" --standin "$build/tests/standin-system" \
  --tool "$build/vx-handoff" --with-migrations --big-file-mib "$big_mib" >/dev/null
cat "$work/release/files/big.bin" >/dev/null
printf 'bench-secret-key' >"$work/release/secret"
"$build/tests/release_service" --dir "$work/release" --access-key bench-access-key \
  --secret-file "$work/release/secret" >"$work/release-service.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^URL ' "$work/release-service.log" 2>/dev/null && break; sleep 0.1; done
release_url="$(sed -n 's/^URL //p' "$work/release-service.log")"
printf 'bench-secret-key' | "$build/vx-handoff" seed -dir "$work/iot" -server-url "$release_url" \
  -access-key bench-access-key -secret-stdin >/dev/null

port="$("$build/tests/load_test" --free-port)"
app_port="$("$build/tests/load_test" --free-port)"
"$build/installer" -addr "127.0.0.1:$port" -target-dir "$work/iot" \
  >"$work/installer.out" 2>"$work/installer.err" &
installer=$!
pids+=("$installer")
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

echo "installing a release with a ${big_mib} MiB system file"
"$build/tests/load_test" --port "$port" --pid "$installer" --idle 0 --slow 0 --requests 0 \
  --print-events --then-shutdown "127.0.0.1:$app_port" \
  --field "AppAddr=127.0.0.1:$app_port" --field AdminName=Bench --field AdminUsername=admin \
  --field AdminPassword=secret123 --field AdminConfirmPassword=secret123 \
  --field DbHost=127.0.0.1 --field "DbPort=$pg_port" --field "DbName=$database" \
  --field DbUsername=postgres --field DbPassword= --field DbSchema=public \
  --field DbSslmode=disable --field MQTTAddr=:1883 --field RedisHost=localhost \
  --field RedisPort=6379 --field RedisUsername= --field RedisDatabase=1 --field RedisPassword= |
  grep -v '^requests:\|^latency\|^held open'
for _ in $(seq 150); do kill -0 "$installer" 2>/dev/null || break; sleep 0.1; done
psql -q "$VX_TEST_PG_URL" -c "DROP DATABASE $database" || true
