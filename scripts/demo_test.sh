#!/usr/bin/env bash
# Runs the demo (scripts/demo.sh) as an operator would, installs through it over HTTP, then stops
# it with SIGINT as Ctrl-C does and checks that nothing it started is left: no process running a
# program of the build or the demo, no process in the demo's cluster, no listening port of it.
#   scripts/demo_test.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="${1:-build}"
free_port() { "$build/tests/load_test" --free-port; }
port="$(free_port)"
front_port="$(free_port)"
log="$(mktemp)"

# The demo in a session of its own, so that SIGINT reaches its whole process group as Ctrl-C
# would reach the terminal's foreground group. A background job starts with SIGINT ignored,
# which a shell cannot trap; perl (always on Debian) sets it back to the default first.
DEMO_PORT="$port" DEMO_FRONT_PORT="$front_port" DEMO_DB_PASSWORD=demo-test-pw \
  setsid perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV or die "exec: $!"' bash scripts/demo.sh \
  >"$log" 2>&1 &
demo=$!
fail() {
  echo "FAIL: $*"
  echo "--- demo output"
  cat "$log"
  kill -KILL -- "-$demo" 2>/dev/null || true
  exit 1
}
for _ in $(seq 600); do
  curl -sf "http://127.0.0.1:$port/config" >/dev/null 2>&1 && break
  kill -0 "$demo" 2>/dev/null || fail "the demo ended before the installer answered"
  sleep 0.2
done
pg_port="$(sed -n 's/.*数据库端口 \([0-9]*\).*/\1/p' "$log")"

form() {
  local password="$1"
  curl -sf "http://127.0.0.1:$port/config" -F AppAddr=":$port" -F AdminName=admin \
    -F AdminUsername=admin -F AdminPassword=secret1 -F AdminConfirmPassword=secret1 \
    -F DbHost=127.0.0.1 -F DbPort="$pg_port" -F DbName=iot -F DbUsername=iot \
    -F DbPassword="$password" -F RedisHost=localhost -F RedisPort=6379
}
check() {
  curl -sf "http://127.0.0.1:$port/check-db" -F DbHost=127.0.0.1 -F DbPort="$pg_port" \
    -F DbName=iot -F DbUsername=iot -F DbPassword="$1"
}
# The demo database asks for the password, as a real server does.
check wrong-password | grep -q '数据库连接失败' || fail "a wrong password was not refused"
check demo-test-pw | grep -q '"success":true' || fail "the demo password was refused"
form demo-test-pw | grep -q '"success":true' || fail "the form was refused"
curl -sN -X POST "http://127.0.0.1:$port/setup" | grep -q '^event: complete' ||
  fail "the installation did not complete"
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$front_port/device/" 2>/dev/null | grep -q '设备充值端' && break
  sleep 0.1
done
curl -sf "http://127.0.0.1:$front_port/device/" | grep -q '设备充值端' ||
  fail "the started system does not serve the front ends on :$front_port"
echo "demo: installed; the started system serves :$port and :$front_port"

kill -INT -- "-$demo"
for _ in $(seq 150); do kill -0 "$demo" 2>/dev/null || break; sleep 0.2; done
kill -0 "$demo" 2>/dev/null && fail "the demo did not end within 30 s of SIGINT"

# Whatever the demo started ran a program of the build or the installation, or PostgreSQL.
left=()
for proc in /proc/[0-9]*; do
  exe="$(readlink "$proc/exe" 2>/dev/null || true)"
  cwd="$(readlink "$proc/cwd" 2>/dev/null || true)"
  case "$exe $cwd" in
    *"$root/demo"* | *"$root/$build/"* | *"$(cd "$build" && pwd)/"*) left+=("${proc#/proc/} $exe") ;;
  esac
done
listening="$(ss -Hltn "( sport = :$port or sport = :$front_port or sport = :$pg_port )")"
if ((${#left[@]} > 0)) || [[ -n "$listening" ]]; then
  printf 'left: %s\n' "${left[@]}"
  printf '%s\n' "$listening"
  fail "processes or ports of the demo are left after SIGINT"
fi
rm -f "$log"
echo "demo: SIGINT stopped everything it started"
