# Sourced by scripts/load_test.sh and bench/installer_run.sh: a fresh database, the local release
# service serving $work/release, a seeded installation directory $work/iot and a running
# installer. The caller sets `build` and `work`, owns the array `pids` and cleans up.

# new_database NAME: creates it on the cluster of VX_TEST_PG_URL; sets pg_port.
new_database() {
  psql -q "$VX_TEST_PG_URL" -c "CREATE DATABASE $1"
  pg_port="${VX_TEST_PG_URL##*:}"
  pg_port="${pg_port%%/*}"
}

# serve_release KEY [release_service options...]: serves $work/release with the access key KEY
# and the secret "KEY-secret"; sets release_url.
serve_release() {
  local key="$1"
  shift
  printf '%s-secret' "$key" >"$work/release/secret"
  "$build/tests/release_service" --dir "$work/release" --access-key "$key" \
    --secret-file "$work/release/secret" "$@" >"$work/release-service.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^URL ' "$work/release-service.log" 2>/dev/null && break; sleep 0.1; done
  release_url="$(sed -n 's/^URL //p' "$work/release-service.log")"
}

# start_installer KEY: seeds $work/iot with the release service's keys, starts the installer on
# a free loopback port and waits until it listens; sets port, app_port (a free port for the
# installed system) and installer (its pid).
start_installer() {
  printf '%s-secret' "$1" | "$build/vx-handoff" seed -dir "$work/iot" -server-url "$release_url" \
    -access-key "$1" -secret-stdin >/dev/null
  port="$("$build/tests/load_test" --free-port)"
  app_port="$("$build/tests/load_test" --free-port)"
  "$build/installer" -addr "127.0.0.1:$port" -target-dir "$work/iot" \
    >"$work/installer.out" 2>"$work/installer.err" &
  installer=$!
  pids+=("$installer")
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
}

# form_fields DATABASE: the load client's --field options of a valid form for that database.
form_fields() {
  printf '%s\n' --field "AppAddr=127.0.0.1:$app_port" --field AdminName=Admin \
    --field AdminUsername=admin --field AdminPassword=secret123 \
    --field AdminConfirmPassword=secret123 --field DbHost=127.0.0.1 --field "DbPort=$pg_port" \
    --field "DbName=$1" --field DbUsername=postgres --field DbPassword= --field DbSchema=public \
    --field DbSslmode=disable --field MQTTAddr=:1883 --field RedisHost=localhost \
    --field RedisPort=6379 --field RedisUsername= --field RedisDatabase=1 --field RedisPassword=
}
